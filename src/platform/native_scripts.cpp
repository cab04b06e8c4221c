/*
 * Builds command texts as pure strings: string literals of the platform's script language,
 * single-quoted shell words and lines, and the two scripts that wrap them. The quoting layers
 * nest: administratorShellScript takes a line from shellCommandLine and wraps it in a literal, so
 * the shell quoting and the script escaping both apply.
 */
#include "platform/native_scripts.hpp"

namespace platform::native_scripts {

std::string appleScriptString(std::string_view text) {
  std::string literal;
  literal.reserve(text.size() + 2);
  literal.push_back('"');
  for (char c : text) {
    switch (c) {
      case '\\':
        literal += "\\\\";
        break;
      case '"':
        literal += "\\\"";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      default:
        literal.push_back(c);
    }
  }
  literal.push_back('"');
  return literal;
}

std::string shellWord(std::string_view word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      // it's becomes 'it'"'"'s': the quote ends the single-quoted part, a double-quoted quote
      // follows, and a new single-quoted part resumes.
      quoted += "'\"'\"'";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string shellCommandLine(std::span<const std::string> words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line.push_back(' ');
    line += shellWord(word);
  }
  return line;
}

std::string administratorShellScript(std::string_view commandLine) {
  return "do shell script " + appleScriptString(commandLine) + " with administrator privileges";
}

std::string finderDeleteScript(std::string_view path) {
  return "tell application \"Finder\" to delete POSIX file " + appleScriptString(path);
}

}  // namespace platform::native_scripts
