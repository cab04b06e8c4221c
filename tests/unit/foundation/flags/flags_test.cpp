/*
 * Tests a flag set that declares a text flag, a toggle and a list flag, each with help text, and
 * then parses an argument vector into values, toggle states, repeated list entries and positional
 * arguments. Every test builds a fresh set from sample(), calls parse(), and reads the results
 * back through value, on, values, appeared and positional.
 */
#include "foundation/flags/flags.hpp"

#include <gtest/gtest.h>

namespace foundation::flags {
namespace {

FlagSet sample() {
  FlagSet set;
  set.text("root", "root help");
  set.toggle("launch", "launch help");
  // The validator gets each new value together with the values kept so far, and refuses a third
  // value or one that holds a NUL byte; that is why three --argument flags fail to parse.
  set.list("argument", "argument help", [](std::string_view value, const std::vector<std::string>& kept) -> Status {
    if (kept.size() >= 2 || value.find('\0') != std::string_view::npos) return fail("refused");
    return {};
  });
  return set;
}

TEST(Flags, SpellingsAndValues) {
  FlagSet set = sample();
  // One- and two-hyphen spellings are mixed, as are the "=value" and separate-word forms. The
  // first plain word "rest" ends flag parsing, so the later "--launch" stays positional.
  std::vector<std::string> args{"-root=/a", "--launch", "--argument", "x", "-argument=y", "rest", "--launch"};
  ASSERT_TRUE(set.parse(args));
  EXPECT_EQ(set.value("root"), "/a");
  EXPECT_TRUE(set.on("launch"));
  EXPECT_EQ(set.values("argument"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(set.positional(), (std::vector<std::string>{"rest", "--launch"}));
}

TEST(Flags, SwitchSetFalseStillAppeared) {
  FlagSet set = sample();
  std::vector<std::string> args{"--launch=false"};
  ASSERT_TRUE(set.parse(args));
  EXPECT_FALSE(set.on("launch"));
  // appeared reports that the flag was given at all, even though its value turned it off.
  EXPECT_TRUE(set.appeared("launch"));
  EXPECT_FALSE(set.appeared("root"));
}

TEST(Flags, DoubleHyphenEndsFlags) {
  FlagSet set = sample();
  std::vector<std::string> args{"--", "--launch"};
  ASSERT_TRUE(set.parse(args));
  EXPECT_FALSE(set.on("launch"));
  EXPECT_EQ(set.positional(), (std::vector<std::string>{"--launch"}));
}

TEST(Flags, SyntaxErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--unknown"}, {"--root"}, {"--launch=maybe"}, {"---root=x"}, {"-=x"},
      {"--argument=a", "--argument=b", "--argument=c"},
  };
  for (const auto& args : cases) {
    FlagSet set = sample();
    auto status = set.parse(args);
    ASSERT_FALSE(status) << args.front();
    // Syntax errors must carry an error other than kHelpRequested, so a help request can be told
    // apart from a mistake.
    EXPECT_FALSE(status.error().is(kHelpRequested));
  }
  for (const char* help : {"-h", "--help", "-help"}) {
    FlagSet set = sample();
    std::vector<std::string> args{help};
    auto status = set.parse(args);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(kHelpRequested));
  }
}

TEST(Flags, UsageListsEveryHelpText) {
  std::string usage = sample().usage();
  EXPECT_NE(usage.find("--root"), std::string::npos);
  EXPECT_NE(usage.find("root help"), std::string::npos);
  EXPECT_NE(usage.find("argument help"), std::string::npos);
}

}  // namespace
}  // namespace foundation::flags
