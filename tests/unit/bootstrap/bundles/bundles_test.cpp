/*
 * Tests the bundle rules: verifying a described tree against its descriptor, the member count
 * limit, application identity checks and succession, native application names, presentation
 * profiles and declared link paths. Most tests are tables of named rows. Each row edits a freshly
 * built fixture bundle, identity or profile text and compares the outcome, rendered by errorText,
 * with an expected message or "ok". Bundle rows each get a new temporary directory, so edits on
 * disk never carry over from one row to the next.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "../bundle_fixture.hpp"
#include "foundation/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::bundles {
namespace {

using bundle_fixture::makeBundle;
using bundle_fixture::sampleIdentity;
using test_support::TempDir;
using test_support::writeFile;

// Renders success as "ok" and failure as its error text so every table row states its outcome as
// one string; the template overload does the same for Result values.
std::string errorText(const Status& status) { return status ? std::string("ok") : status.error().text(); }
template <class T>
std::string errorText(const Result<T>& result) {
  return result ? std::string("ok") : result.error().text();
}

// Linear search by exact path, returning nullptr when nothing matches; rows dereference the result
// directly, so they only name members the fixture always writes: the entry, main.js and the icon,
// plus the profile when an identity is requested.
File* member(Bundle& bundle, std::string_view path) {
  for (File& file : bundle.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// Each row changes a verified bundle (tree or descriptor) and names the outcome.
struct VerifyCase {
  const char* name;
  // Gets the bundle directory and the described Bundle and may edit either before verification; an
  // ASSERT inside it ends only the lambda, and the row's comparison still runs.
  std::function<void(const std::string& dir, Bundle& bundle)> change;
  // Either "ok" or the exact error text verifyBundle must return.
  const char* expected;
};

TEST(VerifyBundle, DescriptorAndTreeRules) {
  const std::string main = "Contents/Resources/app/main.js";
  const VerifyCase cases[] = {
      {"unchanged", [](auto&, auto&) {}, "ok"},
      {"schema 2", [](auto&, Bundle& b) { b.schema = 2; }, "incompatible bundle"},
      {"arm target", [](auto&, Bundle& b) { b.target = "darwin-arm64"; }, "incompatible bundle"},
      {"no members", [](auto&, Bundle& b) { b.files.clear(); }, "incompatible bundle"},
      {"paths differing in case",
       [&](auto&, Bundle& b) {
         // Same file under a path differing only in letter case; it is rejected as a duplicate, so
         // member paths are compared without regard to case.
         File copy = *member(b, main);
         copy.path = "Contents/Resources/APP/Main.js";
         b.files.push_back(copy);
       },
       "duplicate bundle member"},
      {"non-ASCII case duplicate",
       [&](const std::string& dir, Bundle& b) {
         // One file on disk declared twice under names that, as the row name says, differ only in
         // non-ASCII case; the duplicate result shows case folding is not limited to ASCII. Size 1
         // and the digest match the content "x".
         writeFile(dir + "/\xc3\xa9t\xc3\xa9", "x");
         b.files.push_back(File{"\xc3\xa9t\xc3\xa9", foundation::crypto::sha256Hex("x"), 1, 0644, ""});
         b.files.push_back(File{"\xc3\x89T\xc3\x89", foundation::crypto::sha256Hex("x"), 1, 0644, ""});
       },
       "duplicate bundle member"},
      {"empty digest", [&](auto&, Bundle& b) { member(b, main)->sha256.clear(); }, "bundle checksum differs"},
      {"other digest",
       [&](auto&, Bundle& b) { member(b, main)->sha256 = foundation::crypto::sha256Hex("other"); },
       "bundle checksum differs"},
      {"other size", [&](auto&, Bundle& b) { member(b, main)->size += 1; }, "bundle file differs"},
      {"member is a directory",
       [&](const std::string& dir, Bundle& b) {
         // A directory declared as an empty regular file gives "bundle file differs", the same
         // message as a size mismatch, not a checksum error.
         test_support::makeDirs(dir + "/Contents/extra");
         b.files.push_back(File{"Contents/extra", foundation::crypto::sha256Hex(""), 0, 0644, ""});
       },
       "bundle file differs"},
      {"member is a link",
       [&](const std::string& dir, Bundle&) {
         // Replacing main.js with a symbolic link is reported as a link in the storage path rather
         // than as a content difference.
         ASSERT_EQ(::unlink((dir + "/" + main).c_str()), 0);
         ASSERT_EQ(::symlink("elsewhere", (dir + "/" + main).c_str()), 0);
       },
       "link in storage path"},
      {"unsafe member path", [&](auto&, Bundle& b) { member(b, main)->path = "Contents/../main.js"; }, "unsafe path"},
      {"entry declared 0644 although executable on disk",
       [](auto&, Bundle& b) { member(b, bundle_fixture::kEntry)->mode = 0644; }, "bundle entry missing"},
      {"entry declared 0755 although not executable on disk",
       [](const std::string& dir, auto&) {
         // The on-disk mode of the entry is not compared: the file is now 0644 but declared 0755
         // and verification passes, while the row above shows the declared mode is what must be
         // executable.
         ASSERT_EQ(::chmod((dir + "/" + bundle_fixture::kEntry).c_str(), 0644), 0);
       },
       "ok"},
      {"entry names a missing member", [](auto&, Bundle& b) { b.entry = "Contents/MacOS/Other"; },
       "bundle entry missing"},
      {"link to a sibling framework folder",
       [](const std::string& dir, Bundle& b) {
         // Links are declared with an empty digest, size 0, mode 0 and the target text last.
         // "Versions/A" stays inside the framework. "../B.framework" points at a sibling that is
         // never created, and both pass, so a target only has to stay inside the bundle.
         test_support::makeDirs(dir + "/Contents/Frameworks/A.framework/Versions/A");
         ASSERT_EQ(::symlink("Versions/A", (dir + "/Contents/Frameworks/A.framework/Current").c_str()), 0);
         b.files.push_back(File{"Contents/Frameworks/A.framework/Current", "", 0, 0, "Versions/A"});
         ASSERT_EQ(::symlink("../B.framework", (dir + "/Contents/Frameworks/A.framework/B").c_str()), 0);
         b.files.push_back(File{"Contents/Frameworks/A.framework/B", "", 0, 0, "../B.framework"});
       },
       "ok"},
      {"link resolving to the bundle itself",
       [](const std::string& dir, Bundle& b) {
         // From Contents/MacOS, "../.." resolves to the bundle root, which counts as inside;
         // "../../.." in the next row reaches the bundle's parent and is rejected.
         ASSERT_EQ(::symlink("../..", (dir + "/Contents/MacOS/top").c_str()), 0);
         b.files.push_back(File{"Contents/MacOS/top", "", 0, 0, "../.."});
       },
       "ok"},
      {"link leaving the bundle",
       [](const std::string& dir, Bundle& b) {
         ASSERT_EQ(::symlink("../../..", (dir + "/Contents/MacOS/out").c_str()), 0);
         b.files.push_back(File{"Contents/MacOS/out", "", 0, 0, "../../.."});
       },
       "external framework link"},
      {"absolute link",
       [](const std::string& dir, Bundle& b) {
         // An absolute target gets the same message as a relative one that leaves the bundle.
         ASSERT_EQ(::symlink("/etc", (dir + "/Contents/abs").c_str()), 0);
         b.files.push_back(File{"Contents/abs", "", 0, 0, "/etc"});
       },
       "external framework link"},
      {"link with another text on disk",
       [](const std::string& dir, Bundle& b) {
         // Link text is compared literally: "MacOS/./Quillmar" names the same file as the declared
         // "MacOS/Quillmar" but is still reported as different.
         ASSERT_EQ(::symlink("MacOS/./Quillmar", (dir + "/Contents/current").c_str()), 0);
         b.files.push_back(File{"Contents/current", "", 0, 0, "MacOS/Quillmar"});
       },
       "framework link differs"},
      {"declared link missing on disk",
       [](auto&, Bundle& b) { b.files.push_back(File{"Contents/absent", "", 0, 0, "MacOS"}); },
       "framework link differs"},
      {"link named with a dot element",
       [](auto&, Bundle& b) { b.files.push_back(File{"Contents/.", "", 0, 0, "MacOS"}); },
       "invalid link component"},
      {"link named with a colon",
       [](auto&, Bundle& b) { b.files.push_back(File{"Contents/a:b", "", 0, 0, "MacOS"}); }, "invalid link name"},
      {"first failure in descriptor order wins",
       [&](auto&, Bundle& b) {
         b.files.front().sha256 = foundation::crypto::sha256Hex("x");  // sorted first: Contents/MacOS/Quillmar
         // On its own, this size edit would give "bundle file differs"; the checksum error on the
         // earlier member is reported instead.
         member(b, main)->size += 1;
       },
       "bundle checksum differs"},
  };
  for (const VerifyCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // A fresh, verified bundle for each row, so no row sees another row's changes.
    auto made = makeBundle(dir / "bundle");
    row.change(dir / "bundle", made.bundle);
    EXPECT_EQ(errorText(verifyBundle(dir / "bundle", made.bundle)), row.expected);
  }
}

TEST(VerifyBundle, MemberCountBounds) {
  TempDir dir;
  auto made = makeBundle(dir / "bundle");
  // Fill up to exactly 20,000 members with small links (cheap to make), then one more.
  Bundle bundle = made.bundle;
  // Indexes start at the fixture's current member count, so the names Contents/l<i> never clash
  // with existing members; the assertion below fixes kMaxBundleFiles at 20,000.
  for (size_t i = bundle.files.size(); i < kMaxBundleFiles; ++i) {
    const std::string name = "Contents/l" + std::to_string(i);
    ASSERT_EQ(::symlink("MacOS", (dir / "bundle/" + name).c_str()), 0);
    bundle.files.push_back(File{name, "", 0, 0, "MacOS"});
  }
  ASSERT_EQ(bundle.files.size(), 20'000u);
  EXPECT_EQ(errorText(verifyBundle(dir / "bundle", bundle)), "ok");
  bundle.files.push_back(File{"Contents/extra", "", 0, 0, "MacOS"});
  // One member past the limit is rejected with the same message as a wrong schema or an empty
  // member list.
  EXPECT_EQ(errorText(verifyBundle(dir / "bundle", bundle)), "incompatible bundle");
}

// A declared file removed from disk surfaces the underlying system error, recognised through
// notFound(), rather than a bundle message.
TEST(VerifyBundle, MissingMemberIsTheSystemError) {
  TempDir dir;
  auto made = makeBundle(dir / "bundle");
  ASSERT_EQ(::unlink((dir / "bundle/Contents/Resources/app/main.js").c_str()), 0);
  auto status = verifyBundle(dir / "bundle", made.bundle);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().notFound());
}

struct IdentityCase {
  const char* name;
  std::function<void(ApplicationIdentity&)> change;
  // The bundle target the identity's target must pair with: darwin-x64 pairs with darwin-amd64,
  // darwin-arm64 with darwin-arm64, win32-x64 with windows-amd64.
  const char* bundleTarget;
  const char* expected;
};

// The revision rows accept 9,007,199,254,740,991 (2^53 - 1) and reject both 0 and 2^53, so valid
// revisions run from 1 to 2^53 - 1. Digests must be 64 characters and lowercase. Sixty-four
// lowercase non-hex letters get their own "invalid identity digest" message.
TEST(VerifyApplicationIdentity, Rules) {
  // Binding identifiers must be non-empty and at most 160 bytes; DEL and tab are refused, while
  // the bytes 0xff 0xfe are accepted because no UTF-8 check is applied.
  const IdentityCase cases[] = {
      {"sample", [](auto&) {}, "darwin-amd64", "ok"},
      {"highest revision", [](auto& id) { id.identityRevision = 9'007'199'254'740'991; }, "darwin-amd64", "ok"},
      {"revision 0", [](auto& id) { id.identityRevision = 0; }, "darwin-amd64", "invalid application identity"},
      {"revision 2^53", [](auto& id) { id.identityRevision = 9'007'199'254'740'992; }, "darwin-amd64",
       "invalid application identity"},
      {"schema 2", [](auto& id) { id.identitySchema = 2; }, "darwin-amd64", "invalid application identity"},
      {"unknown project", [](auto& id) { id.project = "elsewhere"; }, "darwin-amd64",
       "invalid application identity"},
      {"another recognised project", [](auto& id) { id.project = "kesra"; }, "darwin-amd64", "ok"},
      {"identity target of another bundle target", [](auto& id) { id.target = "darwin-arm64"; }, "darwin-amd64",
       "invalid application identity"},
      {"arm bundle target with its identity target", [](auto& id) { id.target = "darwin-arm64"; }, "darwin-arm64",
       "ok"},
      {"windows pair", [](auto& id) { id.target = "win32-x64"; }, "windows-amd64", "ok"},
      {"unknown bundle target", [](auto&) {}, "darwin-ppc", "invalid application identity"},
      {"uppercase digest", [](auto& id) { id.profileSHA256 = std::string(64, 'A'); }, "darwin-amd64",
       "invalid application identity"},
      {"short digest", [](auto& id) { id.profileSHA256 = std::string(63, 'a'); }, "darwin-amd64",
       "invalid application identity"},
      {"lowercase letters that are not hexadecimal", [](auto& id) { id.profileSHA256 = std::string(64, 'z'); },
       "darwin-amd64", "invalid identity digest"},
      {"empty install id", [](auto& id) { id.nativeBinding.installId.clear(); }, "darwin-amd64",
       "invalid native identity binding"},
      {"data id of 161 bytes", [](auto& id) { id.nativeBinding.dataId = std::string(161, 'd'); }, "darwin-amd64",
       "invalid native identity binding"},
      {"data id of 160 bytes", [](auto& id) { id.nativeBinding.dataId = std::string(160, 'd'); }, "darwin-amd64",
       "ok"},
      {"application id with DEL", [](auto& id) { id.nativeBinding.applicationId = "com.x\x7f"; }, "darwin-amd64",
       "invalid native identity binding"},
      {"application id with a tab", [](auto& id) { id.nativeBinding.applicationId = "com.\tx"; }, "darwin-amd64",
       "invalid native identity binding"},
      {"invalid UTF-8 counts as ordinary", [](auto& id) { id.nativeBinding.installId = "id\xff\xfe"; },
       "darwin-amd64", "ok"},
  };
  for (const IdentityCase& row : cases) {
    SCOPED_TRACE(row.name);
    ApplicationIdentity identity = sampleIdentity();
    // sampleIdentity sets no profile digest, so each row starts from 64 lowercase 'a' characters,
    // which pass the digest checks.
    identity.profileSHA256 = std::string(64, 'a');
    row.change(identity);
    EXPECT_EQ(errorText(verifyApplicationIdentity(identity, row.bundleTarget)), row.expected);
  }
  // An absent identity is accepted for any bundle target, even one no other row accepts.
  EXPECT_EQ(errorText(verifyApplicationIdentity(std::nullopt, "anything")), "ok");
  // Fixes the number of recognised projects at 10; the table only uses "vuro" and "kesra".
  EXPECT_EQ(kRecognisedProjects.size(), 10u);
}

TEST(PreserveApplicationIdentity, Succession) {
  // Revision 3 leaves room for one row to go lower and another to go higher.
  ApplicationIdentity current = sampleIdentity(3);
  current.profileSHA256 = std::string(64, 'a');
  struct Row {
    const char* name;
    std::function<void(std::optional<ApplicationIdentity>&, std::optional<ApplicationIdentity>&)> change;
    const char* expected;
  };
  // An identity present on only one side needs review. At an equal revision the profile digest may
  // not change, while a higher revision may change it. A lower revision, or another project or
  // data id, is refused. With both sides invalid, the validation message wins over any succession
  // message.
  const Row rows[] = {
      {"same", [](auto&, auto&) {}, "ok"},
      {"both absent", [](auto& a, auto& b) { a.reset(), b.reset(); }, "ok"},
      {"current absent", [](auto& a, auto&) { a.reset(); }, "application identity migration needs review"},
      {"candidate absent", [](auto&, auto& b) { b.reset(); }, "application identity migration needs review"},
      {"equal revisions, other profile", [](auto&, auto& b) { b->profileSHA256 = std::string(64, 'b'); },
       "update changes application, architecture or data identity"},
      {"higher revision, other profile",
       [](auto&, auto& b) { b->identityRevision = 4, b->profileSHA256 = std::string(64, 'b'); }, "ok"},
      {"lower revision", [](auto&, auto& b) { b->identityRevision = 2; },
       "update changes application, architecture or data identity"},
      {"other project", [](auto&, auto& b) { b->project = "kesra"; },
       "update changes application, architecture or data identity"},
      {"other data id", [](auto&, auto& b) { b->nativeBinding.dataId = "other"; },
       "update changes application, architecture or data identity"},
      {"invalid current first", [](auto& a, auto& b) { a->identitySchema = 0, b->profileSHA256 = "Z"; },
       "invalid application identity"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ApplicationIdentity> a = current, b = current;
    row.change(a, b);
    EXPECT_EQ(errorText(preserveApplicationIdentity(a, b, "darwin-amd64")), row.expected);
  }
}

TEST(NativeLabel, Names) {
  // Device names NUL, COM1–COM9, LPT1–LPT9 and AUX are reserved regardless of case and even with
  // an extension, while COM0, COM10 and CONSOLE are not. Names must be 1 to 160 bytes, must not
  // end in a dot or space, and must not contain '/', ':', '|', NUL, DEL, control bytes or invalid
  // UTF-8.
  const std::pair<std::string, const char*> rows[] = {
      {"Quillmar Systems", "ok"},
      {"Caf\xc3\xa9", "ok"},
      {"COM0", "ok"},
      {"CONSOLE", "ok"},
      {"COM10", "ok"},
      {"NUL.txt", "reserved native application name"},
      {"nul.app", "reserved native application name"},
      {"COM1", "reserved native application name"},
      {"lpt9", "reserved native application name"},
      {"Aux", "reserved native application name"},
      {"", "invalid native application name"},
      {std::string(161, 'a'), "invalid native application name"},
      {std::string(160, 'a'), "ok"},
      {"Name.", "invalid native application name"},
      {"Name ", "invalid native application name"},
      {"A/B", "invalid native application name"},
      {"A:B", "invalid native application name"},
      {"A|B", "invalid native application name"},
      {std::string("A\0B", 3), "invalid native application name"},
      {"A\x7f", "invalid native application name"},
      {"A\x01", "invalid native application name"},
      {"bad\xff", "invalid native application name"},
  };
  for (const auto& [name, expected] : rows) {
    // The name is streamed so a failure shows which row failed.
    EXPECT_EQ(errorText(nativeLabel(name)), expected) << name;
  }
}

struct ProfileCase {
  const char* name;
  std::function<void(std::string& profile, ApplicationIdentity& identity)> change;
  const char* expected;
};

TEST(PresentationProfile, Rules) {
  // Ten bytes, so the good profile contains "bytes":10, which the icon rows replace.
  const std::string icon = "icns-bytes";
  const std::string good = bundle_fixture::profileText("Quillmar Systems", "vuro", 1, icon);
  // Re-pins the identity digest after a row edits the text, so the row exercises the content rule
  // rather than a digest mismatch.
  auto pin = [](std::string& profile, ApplicationIdentity& identity) {
    identity.profileSHA256 = foundation::crypto::sha256Hex(profile);
  };
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  // Profiles are bounded at 65,536 bytes, padded here with trailing spaces. Icon sizes are bounded
  // at 16,777,216 bytes. A wrong project, revision or publisher, or text that is not JSON, all
  // give the "another edition" message.
  const ProfileCase cases[] = {
      {"good", [&](auto& p, auto& id) { pin(p, id); }, "ok"},
      {"empty", [&](auto& p, auto& id) { p.clear(), pin(p, id); }, "missing bounded native application profile"},
      {"exactly 65,536 bytes",
       [&](auto& p, auto& id) { p += std::string(65'536 - p.size(), ' '), pin(p, id); }, "ok"},
      {"65,537 bytes", [&](auto& p, auto& id) { p += std::string(65'537 - p.size(), ' '), pin(p, id); },
       "missing bounded native application profile"},
      {"digest not pinned", [&](auto&, auto& id) { id.profileSHA256 = std::string(64, 'a'); },
       "native profile digest differs"},
      {"not JSON", [&](auto& p, auto& id) { p = "nope", pin(p, id); }, "native profile belongs to another edition"},
      {"other project", [&](auto& p, auto& id) { replace(p, "\"vuro\"", "\"kesra\""), pin(p, id); },
       "native profile belongs to another edition"},
      {"other revision", [&](auto& p, auto& id) { replace(p, "\"revision\":1", "\"revision\":2"), pin(p, id); },
       "native profile belongs to another edition"},
      {"other publisher",
       [&](auto& p, auto& id) { replace(p, "Quillmar Studios", "Quillmar Studio"), pin(p, id); },
       "native profile belongs to another edition"},
      {"reserved product", [&](auto& p, auto& id) { replace(p, "Quillmar Systems", "LPT1"), pin(p, id); },
       "reserved native application name"},
      {"bad registration identifier",
       [&](auto& p, auto& id) { id.nativeBinding.applicationId = "-com.quillmar", pin(p, id); },
       "invalid native registration identifier"},
      {"icon of 16,777,217 bytes",
       [&](auto& p, auto& id) { replace(p, "\"bytes\":10", "\"bytes\":16777217"), pin(p, id); },
       "native profile icon is not pinned"},
      {"icon of 16,777,216 bytes",
       [&](auto& p, auto& id) { replace(p, "\"bytes\":10", "\"bytes\":16777216"), pin(p, id); }, "ok"},
      {"icon under another asset name", [&](auto& p, auto& id) { replace(p, "macIcon", "windowIcon"), pin(p, id); },
       "native profile icon is not pinned"},
  };
  for (const ProfileCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string profile = good;
    ApplicationIdentity identity = sampleIdentity();
    row.change(profile, identity);
    EXPECT_EQ(errorText(presentationProfile(profile, identity, "darwin-amd64")), row.expected);
  }
  ApplicationIdentity identity = sampleIdentity();
  identity.profileSHA256 = foundation::crypto::sha256Hex(good);
  // A valid profile yields the product name, the identifier from the native binding, the profile
  // and icon paths, the icon digest and its size, 10.
  auto presentation = presentationProfile(good, identity, "darwin-amd64");
  ASSERT_TRUE(presentation);
  EXPECT_EQ(*presentation, (Presentation{"Quillmar Systems", "com.quillmar.vuro", bundle_fixture::kProfile,
                                         bundle_fixture::kIcon, foundation::crypto::sha256Hex(icon), 10}));
  // Without an identity a profile is refused.
  EXPECT_EQ(errorText(presentationProfile(good, std::nullopt, "darwin-amd64")),
            "missing bounded native application profile");
}

TEST(BundlePresentation, LegacyAndIdentityBundles) {
  TempDir dir;
  auto legacy = makeBundle(dir / "legacy");
  auto presentation = bundlePresentation(dir / "legacy", legacy.bundle);
  ASSERT_TRUE(presentation);
  // A bundle without identity gets fixed name and identifier, no profile path, the usual icon
  // path, an empty digest and size 0.
  EXPECT_EQ(*presentation, (Presentation{"Quillmar", "com.quillmar.launcher.bootstrap", "", bundle_fixture::kIcon,
                                         "", 0}));
  // A legacy presentation touches no file.
  EXPECT_TRUE(bundlePresentation(dir / "missing", legacy.bundle));

  // The name comes from the profile's product and the identifier from sampleIdentity's binding.
  auto made = makeBundle(dir / "identity", {.identity = true, .product = "Quillmar Arcade"});
  presentation = bundlePresentation(dir / "identity", made.bundle);
  ASSERT_TRUE(presentation) << presentation.error().text();
  EXPECT_EQ(presentation->nativeName, "Quillmar Arcade");
  EXPECT_EQ(presentation->bundleIdentifier, "com.quillmar.vuro");
}

TEST(BundlePresentation, ProfileAndIconFiles) {
  struct Row {
    const char* name;
    std::function<void(const std::string& dir, Bundle& bundle)> change;
    const char* expected;
  };
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  // A profile dropped from the descriptor, or declared with another digest, counts as missing. A
  // profile one trailing space longer on disk differs as a file. The icon replacement keeps the
  // 17-byte length of "icns-fixture-icon", so only its content differs.
  const Row rows[] = {
      {"good", [](auto&, auto&) {}, "ok"},
      {"profile not declared",
       [](auto&, Bundle& b) { std::erase_if(b.files, [](const File& f) { return f.path == bundle_fixture::kProfile; }); },
       "closed native identity profile is missing"},
      {"profile declared with another digest",
       [](auto&, Bundle& b) { member(b, bundle_fixture::kProfile)->sha256 = std::string(64, 'c'); },
       "closed native identity profile is missing"},
      {"profile file of another size",
       [](const std::string& dir, auto&) {
         writeFile(dir + "/" + bundle_fixture::kProfile,
                   bundle_fixture::profileText("Quillmar Systems", "vuro", 1, "icns-fixture-icon") + " ");
       },
       "native identity profile file differs"},
      {"icon declared with another digest",
       [](auto&, Bundle& b) { member(b, bundle_fixture::kIcon)->sha256 = std::string(64, 'c'); },
       "native icon differs from its pinned profile"},
      {"icon bytes changed on disk",
       [](const std::string& dir, auto&) { writeFile(dir + "/" + bundle_fixture::kIcon, "icns-fixture-icoX"); },
       "native icon bytes differ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Every row starts from an identity bundle, since only those read the profile and icon.
    auto made = makeBundle(dir / "b", {.identity = true});
    row.change(dir / "b", made.bundle);
    EXPECT_EQ(errorText(bundlePresentation(dir / "b", made.bundle)), row.expected);
  }
  // An ".icns" icon whose first bytes are a PNG signature.
  TempDir dir;
  // verify = false because makeBundle's own verification would fail here; both calls below report
  // the container, so verifyBundle checks the icon container too.
  auto made = makeBundle(dir / "b", {.identity = true, .icon = png, .verify = false});
  EXPECT_EQ(errorText(bundlePresentation(dir / "b", made.bundle)), "native icon container differs");
  EXPECT_EQ(errorText(verifyBundle(dir / "b", made.bundle)), "native icon container differs");
}

TEST(DeclaredLinkPath, NamesAndCreation) {
  TempDir dir;
  // With true, the parent directories of the name are created, as the lstat of "a" below confirms.
  EXPECT_EQ(*declaredLinkPath(dir.path(), "a/b/link", true), dir / "a/b/link");
  struct stat status{};
  EXPECT_EQ(::lstat((dir / "a").c_str(), &status), 0);
  // ".." inside a longer path is "unsafe path", while ".." alone is an invalid component; empty
  // names and backslashes are invalid link names.
  EXPECT_EQ(errorText(declaredLinkPath(dir.path(), "x/../y", false)), "unsafe path");
  EXPECT_EQ(errorText(declaredLinkPath(dir.path(), "..", false)), "invalid link component");
  EXPECT_EQ(errorText(declaredLinkPath(dir.path(), "", false)), "invalid link name");
  EXPECT_EQ(errorText(declaredLinkPath(dir.path(), "a\\b", false)), "invalid link name");
}

}  // namespace
}  // namespace bootstrap::bundles
