/*
 * Checks the text builders for AppleScript and the shell: appleScriptString quotes text as an
 * AppleScript string literal, the script builders embed their argument that way, and
 * shellCommandLine quotes words so that /bin/sh hands each one back unchanged.
 */
#include "platform/native_scripts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_program.hpp"

namespace platform::native_scripts {
namespace {

TEST(NativeScripts, ScriptStringLiteralEscapesInOnePass) {
  struct Row {
    std::string text;
    std::string literal;
  };
  // Only backslash, double quote, newline and carriage return are escaped; tabs, single quotes and
  // shell characters pass through. Each input character is escaped once, so a backslash then a
  // quote becomes two backslashes, then a backslash and a quote.
  const std::vector<Row> rows = {
      {"", R"("")"},
      {"/Applications/Quillmar Studios/Quillmar Systems.app", R"("/Applications/Quillmar Studios/Quillmar Systems.app")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      // A backslash before a quote is not taken as an escape of the quote.
      {R"(\")", R"("\\\"")"},
      {"line\nbreak\rreturn", R"("line\nbreak\rreturn")"},
      {"it's $HOME `x`; \t", "\"it's $HOME `x`; \t\""},
  };
  for (const Row& row : rows) EXPECT_EQ(appleScriptString(row.text), row.literal) << row.text;
}

TEST(NativeScripts, ScriptsNameTheirWholeTextQuoted) {
  EXPECT_EQ(finderDeleteScript("/Applications/Quillmar Studios/A \"B\".app"),
            R"(tell application "Finder" to delete POSIX file "/Applications/Quillmar Studios/A \"B\".app")");
  // The argument is already shell-quoted text; only its double quotes gain backslashes inside the
  // AppleScript literal.
  EXPECT_EQ(administratorShellScript("'/x/quillmar-bootstrap' '--root' 'it'\"'\"'s'"),
            R"(do shell script "'/x/quillmar-bootstrap' '--root' 'it'\"'\"'s'" with administrator privileges)");
}

// The shell gives every word back byte for byte, whatever it holds.
TEST(NativeScripts, ShellCommandLineGivesTheWordsBack) {
  const std::vector<std::string> words = {
      "printf", "%s\\0", "/Applications/Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program/quillmar-bootstrap",
      "--program-install-request", "/Users/alice/it's \"quoted\" \\ $HOME `id` ; rm -rf / \n\r end", "", "'", "''",
      "--root", "a b\tc", "$(id)", "*"};
  // A single quote closes the quoted word, appears inside double quotes, and the quoting then
  // reopens.
  EXPECT_EQ(shellWord("it's"), R"('it'"'"'s')");
  const std::string line = shellCommandLine(words);
  // printf reuses the format for each remaining word, so the output is every word after the first
  // two, each ended by a NUL, the empty word included.
  auto ran = runSystemProgram({"/bin/sh", "-c", line}, {"PATH=/usr/bin:/bin"}, {});
  ASSERT_TRUE(ran.status) << ran.status.error().text() << "\n" << ran.output;
  std::vector<std::string> back;
  size_t start = 0;
  for (size_t end; (end = ran.output.find('\0', start)) != std::string::npos; start = end + 1) {
    back.push_back(ran.output.substr(start, end - start));
  }
  // Start equal to the size proves the output ended with a NUL and held nothing after the last
  // word.
  EXPECT_EQ(start, ran.output.size());
  EXPECT_EQ(back, std::vector<std::string>(words.begin() + 2, words.end()));
}

}  // namespace
}  // namespace platform::native_scripts
