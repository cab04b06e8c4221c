#pragma once
// The command texts of the original desktop platform, kept as pure functions:
// its administrator prompt runs one shell command line given inside a script
// ("do shell script ... with administrator privileges"), and its file manager
// deletes a file when a script tells it to. On this platform the same work
// goes through argument vectors (administrator_prompt.hpp, trash.hpp); these
// texts say exactly what the original platform is given, and their quoting is
// what keeps a path with quotes or line breaks one word there.

#include <span>
#include <string>
#include <string_view>

namespace platform::native_scripts {

// A string literal of the platform's script language: each backslash doubled,
// each double quote, line feed and carriage return escaped (\" \n \r), in one
// left-to-right pass, the whole wrapped in double quotes.
std::string appleScriptString(std::string_view text);

// One word of a POSIX shell command line: wrapped in single quotes, each
// single quote inside it written as '"'"' (close, a double-quoted quote,
// reopen). The shell gives the word back byte for byte.
std::string shellWord(std::string_view word);

// The words as one shell command line: each a shellWord, joined by single
// spaces.
std::string shellCommandLine(std::span<const std::string> words);

// The script that has the administrator prompt run a shell command line as
// root: "do shell script <literal> with administrator privileges".
std::string administratorShellScript(std::string_view commandLine);

// The script that has the file manager move a file or folder to the trash:
// tell application "Finder" to delete POSIX file <literal>.
std::string finderDeleteScript(std::string_view path);

}  // namespace platform::native_scripts
