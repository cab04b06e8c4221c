// The broker's account from its arguments and the path rule over a request
// file; the rest of the broker runs as root in the integration tests.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update_broker/broker_internal.hpp"

namespace update_broker {
namespace {

// Root that owns() treats as inside the fixture account; kLauncherRoot extends it by a suffix, so
// rows with kRoot + "-other" check that a shared text prefix does not count as being inside a
// root.
const std::string kRoot = "/Users/alice/Library/Application Support/Quillmar/Applications/quillmar-vuro";
const std::string kLauncherRoot = kRoot + "-launcher";
// Directory whose strings the table accepts under source keys. kMachineRoot is accepted under
// sourceRoot. The row that uses ".." to leave kSystems is refused.
const std::string kSystems = "/Applications/Quillmar Studios/Quillmar Systems";
const std::string kMachineRoot = "/Applications/Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program";
// Inside the publisher directory but outside kSystems. The table accepts it under ordinary keys
// such as dest and refuses it under any source key.
const std::string kOtherPublisherPath = "/Applications/Quillmar Studios/Other.app/x";

// Account built directly, with no home lookup, so owns() and validPaths() are tested apart from
// accountForArguments(). Its roots are the two constants above.
Account alice() { return {.uid = 501, .gid = 20, .roots = {kRoot, kLauncherRoot}}; }

// Adds JSON quotes without escaping anything, so it is only fit for the test paths here, which
// hold no quote or backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Each row must be refused with the exact error text. The first three rows need exactly three
// arguments and an effective id of 0. The user and group ids must be unsigned plain decimal digits
// within 32 bits, not 0 and not all-ones. The home must be absolute, not "/", with no empty, "."
// or ".." element and no trailing slash. A home that passes those checks but is not an existing
// directory gives the identity error.
TEST(Arguments, Refused) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    uid_t effective;
    const char* error;
  } rows[] = {
      {"two arguments", {"501", "20"}, 0, "launchd setup account required"},
      {"four arguments", {"501", "20", "/Users/alice", "x"}, 0, "launchd setup account required"},
      {"not root", {"501", "20", "/Users/alice"}, 501, "launchd setup account required"},
      {"user id 0", {"0", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"empty user id", {"", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"signed user id", {"+501", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"negative user id", {"-1", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"space before the user id", {" 501", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"hexadecimal user id", {"0x1f5", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"user id over 32 bits", {"4294967296", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"the all-ones user id", {"4294967295", "20", "/Users/alice"}, 0, "ordinary macOS account required"},
      {"group id 0", {"501", "0", "/Users/alice"}, 0, "ordinary macOS group required"},
      {"the all-ones group id", {"501", "4294967295", "/Users/alice"}, 0, "ordinary macOS group required"},
      {"group id not a number", {"501", "staff", "/Users/alice"}, 0, "ordinary macOS group required"},
      {"empty home", {"501", "20", ""}, 0, "enrolled macOS home path invalid"},
      {"relative home", {"501", "20", "Users/alice"}, 0, "enrolled macOS home path invalid"},
      {"home /", {"501", "20", "/"}, 0, "enrolled macOS home path invalid"},
      {"trailing /", {"501", "20", "/Users/alice/"}, 0, "enrolled macOS home path invalid"},
      {"doubled /", {"501", "20", "/Users//alice"}, 0, "enrolled macOS home path invalid"},
      {"a . element", {"501", "20", "/Users/./alice"}, 0, "enrolled macOS home path invalid"},
      {"a .. element", {"501", "20", "/Users/bob/../alice"}, 0, "enrolled macOS home path invalid"},
      {"missing home", {"501", "20", "/nonexistent/qm-home"}, 0, "enrolled macOS home identity differs"},
      {"home not a directory", {"501", "20", "/dev/null"}, 0, "enrolled macOS home identity differs"},
  };
  for (const auto& row : rows) {
    // The effective id comes from the row rather than geteuid(), so the "not root" row and all the
    // others run without privileges.
    auto account = accountForArguments(row.arguments, row.effective);
    ASSERT_FALSE(account) << row.name;
    EXPECT_EQ(account.error().text(), row.error) << row.name;
  }
}

// Builds a real home, so the identity check is run against a directory the test controls.
TEST(Arguments, AccountAndItsRoots) {
  test_support::TempDir home;
  // The home must belong to the account; as root, the test hands it over.
  const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  // Under root, the home is handed to 65534, because user id 0 is refused; otherwise the directory
  // already belongs to the caller's own id.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.path().c_str(), uid, 0), 0);
  }
  // Group 7 is accepted even though the home's group is left as created or set to 0. The group is
  // not compared with the home; only the owner is.
  auto account = accountForArguments({std::to_string(uid), "7", home.path()}, 0);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->uid, uid);
  EXPECT_EQ(account->gid, 7u);
  // Both roots are derived from the home. For home H, the roots are H + "/Library/Application
  // Support/.../Applications/quillmar-vuro" and the same path with "-launcher" appended.
  const std::string applications = home.path() + "/Library/Application Support/Quillmar/Applications";
  EXPECT_EQ(account->roots, (std::vector<std::string>{applications + "/quillmar-vuro",
                                                      applications + "/quillmar-vuro-launcher"}));
  // Leading zeros are still the same decimal number.
  EXPECT_TRUE(accountForArguments({"000" + std::to_string(uid), "7", home.path()}, 0));

  // One id past the owner names the same valid path, but the home now belongs to another account,
  // so the identity check fails.
  auto other = accountForArguments({std::to_string(uid + 1), "7", home.path()}, 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "enrolled macOS home identity differs");
}

// within() compares whole path elements: "/a/b" contains itself and "/a/b/c", but not "/a/bc" or
// its parent "/a". owns() is true for a path within either root. The account's home is refused
// because it lies above the roots.
TEST(Paths, WithinAndOwns) {
  EXPECT_TRUE(within("/a/b", "/a/b"));
  EXPECT_TRUE(within("/a/b/c", "/a/b"));
  EXPECT_FALSE(within("/a/bc", "/a/b"));
  EXPECT_FALSE(within("/a", "/a/b"));
  EXPECT_TRUE(owns(alice(), kRoot));
  EXPECT_TRUE(owns(alice(), kLauncherRoot + "/x"));
  EXPECT_FALSE(owns(alice(), kRoot + "-other/x"));
  EXPECT_FALSE(owns(alice(), "/Users/alice"));
}

TEST(Paths, EveryAbsolutePathOfTheRequest) {
  // The base64 text of a 64-byte signature that begins with "/" (one in 64 do).
  const std::string kSlashSignature = "/" + std::string(85, 'A') + "==";
  // The envelope rows allow one exception: an 88-character base64 text, the length of 64 bytes
  // with "==" padding, under "signature" inside an "envelope" object in any case. The same text
  // one character shorter, not base64, as the payload, or outside an envelope is judged as a path
  // and refused.
  const struct {
    const char* name;
    std::string json;
    bool valid;
  } rows[] = {
      {"no strings", R"({"schema":1,"n":[1,true,null,{"x":2.5}]})", true},
      {"relative and empty strings", R"({"a":"relative/x","b":"","c":"../../etc"})", true},
      {"in the first root", "{\"dest\":" + quoted(kRoot + "/staging/x") + "}", true},
      {"the second root itself", "{\"dest\":" + quoted(kLauncherRoot) + "}", true},
      {"a root under a source key", "{\"source\":" + quoted(kRoot + "/src") + "}", true},
      {"doubled slashes clean into a root", "{\"dest\":" + quoted(kRoot + "//x") + "}", true},
      {"a sibling of a root", "{\"dest\":" + quoted(kRoot + "-other/x") + "}", false},
      {"out of a root through ..", "{\"dest\":" + quoted(kRoot + "/../../../../../../../etc/passwd") + "}", false},
      {"outside everything", R"({"dest":"/etc/passwd"})", false},
      {"the top-level value", R"("/etc/passwd")", false},
      {"the publisher directory", R"({"publisher":"/Applications/Quillmar Studios"})", true},
      {"elsewhere in the publisher directory", "{\"dest\":" + quoted(kOtherPublisherPath) + "}", true},
      {"next to the publisher directory", R"({"dest":"/Applications/Quillmar StudiosX/y"})", false},
      {"elsewhere in the publisher directory under source", "{\"source\":" + quoted(kOtherPublisherPath) + "}",
       false},
      {"the same under Source", "{\"Source\":" + quoted(kOtherPublisherPath) + "}", false},
      {"the same under SOURCEDIR", "{\"SOURCEDIR\":" + quoted(kOtherPublisherPath) + "}", false},
      {"the same under a long-s source", "{\"\xC5\xBF" "ource\":" + quoted(kOtherPublisherPath) + "}", false},
      {"the same under an escaped source", "{\"\\u0073ource\":" + quoted(kOtherPublisherPath) + "}", false},
      {"the same under resource", "{\"resource\":" + quoted(kOtherPublisherPath) + "}", true},
      {"the Systems program directory under source", "{\"source\":" + quoted(kSystems + "/runtime") + "}", true},
      {"the machine root under sourceRoot", "{\"sourceRoot\":" + quoted(kMachineRoot) + "}", true},
      {"cleaned out of the Systems program directory under source",
       "{\"source\":" + quoted(kSystems + "/../Other.app") + "}", false},
      {"the Systems program directory in an array under source",
       "{\"sources\":[" + quoted(kSystems + "/a") + "," + quoted(kRoot + "/b") + "]}", true},
      {"a foreign element in an array under source",
       "{\"sources\":[" + quoted(kSystems + "/a") + "," + quoted(kOtherPublisherPath) + "]}", false},
      {"an array in an array keeps the key", "{\"source\":[[" + quoted(kOtherPublisherPath) + "]]}", false},
      {"an object in an array under source uses its own keys",
       "{\"sources\":[{\"path\":" + quoted(kOtherPublisherPath) + "}]}", true},
      {"nested source", "{\"runtime\":{\"source\":" + quoted(kOtherPublisherPath) + "}}", false},
      {"escaped slashes", R"({"dest":"\/etc\/passwd"})", false},
      {"an escaped first slash", R"({"dest":"\u002fetc/passwd"})", false},
      {"a repeated key, the foreign path first",
       R"({"dest":"/etc/passwd","dest":")" + kRoot + "/x\"}", false},
      {"a repeated key, the foreign path last", "{\"dest\":" + quoted(kRoot + "/x") + R"(,"dest":"/etc/passwd"})",
       false},
      {"a repeated source key in two cases",
       "{\"Source\":" + quoted(kOtherPublisherPath) + ",\"source\":" + quoted(kSystems) + "}", false},
      {"a repeated object holding the foreign path first",
       R"({"runtime":{"dest":"/etc"},"runtime":{"dest":")" + kRoot + "\"}}", false},
      {"an envelope's signature that begins with a slash",
       "{\"runtime\":{\"envelope\":{\"payload\":\"e30=\",\"signature\":" + quoted(kSlashSignature) + "}}}", true},
      {"the same in an array of sources, names in another case",
       "{\"authorities\":[{\"ENVELOPE\":{\"Signature\":" + quoted(kSlashSignature) + "}}]}", true},
      {"the same text as an envelope's payload", "{\"envelope\":{\"payload\":" + quoted(kSlashSignature) + "}}",
       false},
      {"the same text as a signature outside an envelope", "{\"signature\":" + quoted(kSlashSignature) + "}", false},
      {"a signature one character short",
       "{\"envelope\":{\"signature\":" + quoted("/" + std::string(84, 'A') + "==") + "}}", false},
      {"a signature-long path that is not base64",
       "{\"envelope\":{\"signature\":" + quoted("/etc/" + std::string(81, 'x') + "==") + "}}", false},
      {"not JSON", "{\"dest\":", false},
      {"a second value after the first", "{} {\"dest\":\"/etc/passwd\"}", false},
      {"white space after the value", "{}\n\n", true},
  };
  const Locations locations = Locations::fixed();
  // A row's expected value is the result for the whole document. Text that is not JSON, or that
  // has a second value after the first, is refused, while trailing white space alone is accepted.
  for (const auto& row : rows) EXPECT_EQ(validPaths(alice(), row.json, locations), row.valid) << row.name;
}

}  // namespace
}  // namespace update_broker
