// Admission of the machine baseline record on real trees, as root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "bootstrap/machine/machine.hpp"
#include "support/machine_baseline.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::machine {
namespace {

using foundation::json::Value;
using test_support::MachineBaselineFixture;
using test_support::MachineBaselineOptions;

// These are row outcomes that are not error messages. The loop below compares row.expected with
// them by pointer, so a row must name the constant itself.
constexpr const char* kAdmitted = "";
constexpr const char* kNotFound = "<not found>";

struct Tree {
  test_support::TempDir dir;
  MachineLocations locations{dir / "Applications", dir / "opt/quillmar-studios"};
};

// Writes the record back with one top-level member replaced, or passed as std::nullopt, owned by
// root with mode 0644. The owner and protection checks still pass, so only that member differs
// from the laid baseline. A failed write ends this helper, not the row.
void rewriteRecord(const MachineBaselineFixture& baseline, const std::string& member, std::optional<Value> value) {
  test_support::HostTree tree;
  const Value record = test_support::withMember(baseline.record, member, std::move(value));
  ASSERT_TRUE(tree.file(baseline.machineRoot + "/machine-installation.json", test_support::encodeRecord(record),
                        qm::test::kRoot, 0644));
}

// Replaces a file's bytes by as many other bytes, keeping its size.
void flipFirstByte(const std::string& path) {
  // Toggles the lowest bit of the last byte, so the size stays the same but the bytes differ, and
  // only a digest or byte comparison can notice. An empty file fails the assertion and is never
  // rewritten.
  std::string bytes = test_support::readFile(path);
  ASSERT_FALSE(bytes.empty());
  bytes.back() ^= 0x01;
  test_support::writeFile(path, bytes, 0644);
}

// Copies the record's identity object with one member replaced. The lookup result is dereferenced,
// so the record must have an identity member.
Value identityWith(const MachineBaselineFixture& baseline, const std::string& member, Value value) {
  return test_support::withMember(*baseline.record.find("identity"), member, std::move(value));
}

// One admission case: options for laying the baseline, a change made to the laid tree before
// admission, and the expected outcome.
struct Row {
  const char* name;
  MachineBaselineOptions options;
  std::function<void(const Tree&, const MachineBaselineFixture&)> change;
  const char* expected;  // kAdmitted, kNotFound, or the message
};

// Returns default options with one change applied, so a row can vary a single option.
MachineBaselineOptions with(std::function<void(MachineBaselineOptions&)> change) {
  MachineBaselineOptions options;
  change(options);
  return options;
}

// Gives the operating system's text for an errno value, used to check that an admission error
// carries its underlying cause.
std::string systemText(int number) { return std::string(std::strerror(number)); }

TEST(MachineRecord, AdmitsOnlyAProtectedWellFormedBaselineAtAStandardPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record must be owned by root; run as root";
  // Builds a change that rewrites the record with the two protocol members, where 0 leaves a
  // member out. The rows show that (0,0) and (0,1) are admitted. A fence without owner usage,
  // fence 2, and owner usage 2 or -1 are all refused.
  const auto protocols = [](int64_t fence, int64_t usage) {
    return [=](const Tree&, const MachineBaselineFixture& baseline) {
      Value record = baseline.record;
      record = test_support::withMember(record, "uninstallFenceProtocol",
                                        fence == 0 ? std::nullopt : std::optional(Value::integer(fence)));
      record = test_support::withMember(record, "ownerUsageProtocol",
                                        usage == 0 ? std::nullopt : std::optional(Value::integer(usage)));
      test_support::HostTree tree;
      ASSERT_TRUE(tree.file(baseline.machineRoot + "/machine-installation.json", test_support::encodeRecord(record),
                            qm::test::kRoot, 0644));
    };
  };
  // Leaves the laid tree untouched, for rows whose case lies entirely in their options.
  const auto nothing = [](const Tree&, const MachineBaselineFixture&) {};
  const std::vector<Row> rows = {
      {"a consistent baseline", {}, nothing, kAdmitted},
      {"group-writable record",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         ::chmod((b.machineRoot + "/machine-installation.json").c_str(), 0664);
       },
       "unprotected OS baseline record refused"},
      {"other-writable record",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         ::chmod((b.machineRoot + "/machine-installation.json").c_str(), 0646);
       },
       "unprotected OS baseline record refused"},
      {"unparsable record of another account (the owner is checked first)",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         // The record belongs to another account and is not JSON. Expecting the protection message
         // rather than a parse error shows that the owner is judged before the content.
         test_support::HostTree tree;
         ASSERT_TRUE(tree.file(b.machineRoot + "/machine-installation.json", "not a record", qm::test::kAlice, 0644));
       },
       "unprotected OS baseline record refused"},
      {"no protocols", {}, protocols(0, 0), kAdmitted},
      {"owner usage only", {}, protocols(0, 1), kAdmitted},
      {"fence without owner usage", {}, protocols(1, 0), "invalid native OS baseline"},
      {"fence 2", {}, protocols(2, 1), "invalid native OS baseline"},
      {"owner usage 2", {}, protocols(0, 2), "invalid native OS baseline"},
      {"negative owner usage", {}, protocols(0, -1), "invalid native OS baseline"},
      {"schema 2",
       {},
       [](const Tree&, const MachineBaselineFixture& b) { rewriteRecord(b, "schema", Value::integer(2)); },
       "invalid native OS baseline"},
      {"target darwin-arm64",
       {},
       [](const Tree&, const MachineBaselineFixture& b) { rewriteRecord(b, "target", Value::string("darwin-arm64")); },
       "invalid native OS baseline"},
      {"upper-case generation digest",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         // Keeps the same digest with its letters raised to upper case, so only the case is wrong.
         std::string upper = b.generation;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         rewriteRecord(b, "generation", Value::string(upper));
       },
       "invalid native OS baseline"},
      {"bootstrap digest of 63 digits",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         // Dropping the first character leaves 63 characters, one short of a SHA-256 hex digest.
         rewriteRecord(b, "bootstrapSHA256", Value::string(b.bootstrapSHA256.substr(1)));
       },
       "invalid native OS baseline"},
      {"no identity",
       {},
       [](const Tree&, const MachineBaselineFixture& b) { rewriteRecord(b, "identity", std::nullopt); },
       "invalid native OS baseline"},
      {"null identity",
       {},
       [](const Tree&, const MachineBaselineFixture& b) { rewriteRecord(b, "identity", Value()); },
       "invalid native OS baseline"},
      {"identity of another schema",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         // A malformed identity is refused as invalid. A well-formed identity that differs, as in
         // the next two rows, gets a message of its own.
         rewriteRecord(b, "identity", identityWith(b, "identitySchema", Value::integer(2)));
       },
       "invalid application identity"},
      {"changed identity revision",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         rewriteRecord(b, "identity", identityWith(b, "identityRevision", Value::integer(2)));
       },
       "protected baseline identity differs"},
      {"changed data binding",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         // Changes only dataId inside nativeBinding, then puts the binding back into the identity
         // and the identity back into the record.
         Value binding = test_support::withMember(*b.record.find("identity")->find("nativeBinding"), "dataId",
                                                  Value::string("quillmar-vuro-beta"));
         rewriteRecord(b, "identity", identityWith(b, "nativeBinding", binding));
       },
       "protected baseline identity differs"},
      {"profile bytes differ from their digest",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         // The record's digests are untouched, but the profile file inside the generation changes,
         // so admission must compare that file with its digest.
         flipFirstByte(b.generationDirectory + "/Contents/Resources/bootstrap/application-identity.json");
       },
       "native profile digest differs"},
      {"icon bytes differ from their digest",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         flipFirstByte(b.generationDirectory + "/Contents/Resources/bootstrap/icon.icns");
       },
       "native icon bytes differ"},
      {"a folder that is not the application's", with([](auto& o) { o.bundleFolder = "Other.app"; }), nothing,
       "OS baseline outside standard location"},
      {"another native name in the standard folder", with([](auto& o) { o.product = "Quillmar Beta"; }), nothing,
       "OS baseline outside standard location"},
      {"the historical folder for vuro", with([](auto& o) { o.bundleFolder = "Vuro.app"; }), nothing, kAdmitted},
      {"the historical folder for another project", with([](auto& o) {
         // Vuro.app is admitted only for project vuro with its default binding. This row changes
         // the project and all three binding names, and the next row changes only dataId; both are
         // refused.
         o.bundleFolder = "Vuro.app";
         o.project = "kesra";
         o.installId = "quillmar-kesra";
         o.dataId = "quillmar-kesra";
         o.applicationId = "com.quillmar.kesra";
       }),
       nothing, "OS baseline outside standard location"},
      {"the historical folder for vuro with another binding", with([](auto& o) {
         o.bundleFolder = "Vuro.app";
         o.dataId = "quillmar-vuro-beta";
       }),
       nothing, "OS baseline outside standard location"},
      {"a linked publisher directory",
       {},
       [](const Tree& t, const MachineBaselineFixture& b) {
         // Moves the publisher directory elsewhere and puts a relative symbolic link to it in its
         // place. The path still resolves, but it now passes through a link.
         test_support::makeDirs(t.dir / "volume");
         ASSERT_EQ(::rename(b.publisherDirectory.c_str(), (t.dir / "volume/Quillmar Studios").c_str()), 0);
         ASSERT_EQ(::symlink("../volume/Quillmar Studios", b.publisherDirectory.c_str()), 0);
       },
       "linked OS application location refused"},
      {"absent record",
       {},
       [](const Tree&, const MachineBaselineFixture& b) {
         // Only this row removes the record itself, and only this row expects notFound.
         ASSERT_EQ(::unlink((b.machineRoot + "/machine-installation.json").c_str()), 0);
       },
       kNotFound},
  };
  // Each row lays a fresh baseline in its own temporary tree, so changes never carry over between
  // rows. SCOPED_TRACE names the row in any failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree;
    MachineBaselineOptions options = row.options;
    // Points the row's options at this row's tree, so the baseline lies where tree.locations will
    // read it during admission.
    options.applications = tree.dir / "Applications";
    test_support::HostTree host;
    auto baseline = test_support::layMachineBaseline(host, options);
    ASSERT_TRUE(baseline) << baseline.error().text();
    row.change(tree, *baseline);
    auto admitted = machineRecord(tree.locations, baseline->machineRoot);
    if (row.expected == kAdmitted) {
      ASSERT_TRUE(admitted) << admitted.error().text();
      EXPECT_EQ(admitted->generation, baseline->generation);
      EXPECT_EQ(admitted->bootstrapSHA256, baseline->bootstrapSHA256);
      // What was admitted is what the file says.
      EXPECT_EQ(test_support::readFile(baseline->machineRoot + "/machine-installation.json"),
                foundation::json::encode(*admitted) + "\n");
    } else if (row.expected == kNotFound) {
      ASSERT_FALSE(admitted);
      EXPECT_TRUE(admitted.error().notFound()) << admitted.error().text();
    } else {
      // A refusal must match the row's message exactly and must never read as notFound.
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error().text(), row.expected);
      EXPECT_FALSE(admitted.error().notFound());
    }
  }
}

// Whatever else is missing or in the way, only an absent record reads as
// "not found": callers take that for "no baseline here".
TEST(MachineRecord, OnlyAnAbsentRecordIsNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record must be owned by root; run as root";
  {
    Tree tree;
    test_support::HostTree host;
    auto baseline = test_support::layMachineBaseline(host, {.applications = tree.dir / "Applications"});
    ASSERT_TRUE(baseline);
    // Moving the generation away leaves the record present but its generation missing. The result
    // is a refusal whose text includes the system's ENOENT text, not notFound.
    ASSERT_EQ(::rename(baseline->generationDirectory.c_str(), (tree.dir / "moved").c_str()), 0);
    auto admitted = machineRecord(tree.locations, baseline->machineRoot);
    ASSERT_FALSE(admitted);
    EXPECT_FALSE(admitted.error().notFound()) << admitted.error().text();
    EXPECT_NE(admitted.error().text().find(systemText(ENOENT)), std::string::npos) << admitted.error().text();
  }
  {
    // A file where a folder of the path should be.
    Tree tree;
    test_support::HostTree host;
    auto baseline = test_support::layMachineBaseline(host, {.applications = tree.dir / "Applications"});
    ASSERT_TRUE(baseline);
    // A regular file now stands where the bundle directory was, so walking the path fails with
    // ENOTDIR; this is also reported as a refusal.
    ASSERT_EQ(::rename(baseline->bundleDirectory.c_str(), (tree.dir / "moved").c_str()), 0);
    test_support::writeFile(baseline->bundleDirectory, "a file", 0644);
    auto admitted = machineRecord(tree.locations, baseline->machineRoot);
    ASSERT_FALSE(admitted);
    EXPECT_FALSE(admitted.error().notFound()) << admitted.error().text();
    EXPECT_NE(admitted.error().text().find(systemText(ENOTDIR)), std::string::npos) << admitted.error().text();
  }
  {
    Tree tree;
    // An empty tree has no record at the main machine root at all, which is the case that reads as
    // notFound.
    auto admitted = machineRecord(tree.locations, tree.locations.mainMachineRoot());
    ASSERT_FALSE(admitted);
    EXPECT_TRUE(admitted.error().notFound()) << admitted.error().text();
  }
}

// The root is read where its text says, with "//", "/./" and a final "/".
TEST(MachineRecord, UncleanRootsReadTheSameBaseline) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record must be owned by root; run as root";
  Tree tree;
  test_support::HostTree host;
  auto baseline = test_support::layMachineBaseline(host, {.applications = tree.dir / "Applications"});
  ASSERT_TRUE(baseline);
  const std::string root = baseline->machineRoot;
  // Finds the position of the publisher folder name. The forms below rely on the root containing
  // "/Quillmar Studios".
  const size_t cut = root.find("/Quillmar Studios");
  // For a root of <A>/Quillmar Studios/<rest>, the forms are: a trailing slash; <A>//Quillmar
  // Studios/<rest>, where substr(cut + 1) drops the slash that "//" replaces; <A>/./Quillmar
  // Studios/<rest>; and the root followed by /generations/.. . Each form must admit the same
  // generation.
  for (const std::string& given : {root + "/", root.substr(0, cut) + "//" + root.substr(cut + 1),
                                   root.substr(0, cut) + "/." + root.substr(cut), root + "/generations/.."}) {
    auto admitted = machineRecord(tree.locations, given);
    ASSERT_TRUE(admitted) << given << ": " << admitted.error().text();
    EXPECT_EQ(admitted->generation, baseline->generation);
  }
}

}  // namespace
}  // namespace bootstrap::machine
