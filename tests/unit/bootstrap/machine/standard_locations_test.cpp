// The standard places of a machine baseline, and the baseline record's bytes.

#include <gtest/gtest.h>

#include "bootstrap/machine/machine.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::machine {
namespace {

// The first folder is the applications folder, from which every Mac root is derived below
// "Quillmar Studios"; the second is the folder under which Linux roots are built from the
// installation id.
const MachineLocations kLocations{"/Applications", "/opt/quillmar-studios"};
// The main application's root, used in the tables both as a given root and as the computed
// standard root it must match.
constexpr const char* kMain = "/Applications/Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program";
constexpr const char* kVuro = "/Applications/Quillmar Studios/Vuro.app/Contents/Resources/Program";

// A complete identity that the historical-root rows accept; each variant below changes one field,
// so a rejection of that variant shows that the field alone decides. The three binding values
// serialise as installId, dataId and applicationId, in that order.
bundles::ApplicationIdentity vuro() {
  bundles::ApplicationIdentity identity;
  identity.identitySchema = 1;
  identity.project = "vuro";
  identity.target = "darwin-x64";
  identity.identityRevision = 1;
  identity.profileSHA256 = std::string(64, 'a');
  identity.nativeBinding = {"quillmar-vuro-launcher", "quillmar-vuro", "com.quillmar.vuro"};
  return identity;
}

// Differs from vuro() only in the project, which is enough to refuse the historical Vuro root.
bundles::ApplicationIdentity otherProject() {
  auto identity = vuro();
  identity.project = "kesra";
  return identity;
}

// Differs from vuro() only in the binding's dataId, so the historical root also depends on the
// data id and not just the project.
bundles::ApplicationIdentity otherBinding() {
  auto identity = vuro();
  identity.nativeBinding.dataId = "quillmar-vuro-beta";
  return identity;
}

// The moved locations show that no root is fixed to "/Applications": the whole path follows the
// folder given.
TEST(StandardLocations, LocationsAreBuiltFromTheGivenFolders) {
  EXPECT_EQ(kLocations.publisherDirectory(), "/Applications/Quillmar Studios");
  EXPECT_EQ(kLocations.systemsProgramDirectory(), "/Applications/Quillmar Studios/Quillmar Systems");
  EXPECT_EQ(kLocations.mainMachineRoot(), kMain);
  EXPECT_EQ(kLocations.historicalVuroMachineRoot(), kVuro);
  const MachineLocations moved{"/tmp/t/Applications", "/tmp/t/opt"};
  EXPECT_EQ(moved.mainMachineRoot(),
            "/tmp/t/Applications/Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program");
}

// A trailing slash on the home is dropped, while an empty or relative home (with or without "./")
// fails with one message.
TEST(StandardLocations, AccountBase) {
  EXPECT_EQ(standardAccountBase("/Users/alice").value(), "/Users/alice/Library/Application Support");
  EXPECT_EQ(standardAccountBase("/Users/alice/").value(), "/Users/alice/Library/Application Support");
  for (const char* home : {"", "Users/alice", "./alice"}) {
    auto base = standardAccountBase(home);
    ASSERT_FALSE(base) << home;
    EXPECT_EQ(base.error().text(), "normal account home unavailable") << home;
  }
}

// On a Mac target the root comes from the name ("Quillmar Systems" gives kMain, "Vuro" gives kVuro
// even with install id "x"); on Linux it is the install id under the second folder.
TEST(StandardLocations, StandardProgramRootPerTarget) {
  // 160 characters is the longest accepted install id; the 161-character rows for both name and
  // install id are refused.
  const std::string id160(160, 'i');
  const struct {
    const char* target;
    std::string name;
    std::string installId;
    std::string expected;  // a root, or the message
  } rows[] = {
      {"darwin-amd64", "Quillmar Systems", "quillmar-vuro-launcher", kMain},
      {"darwin-arm64", "Quillmar Systems", "quillmar-vuro-launcher", kMain},
      {"darwin-amd64", "Vuro", "x", kVuro},
      {"linux-amd64", "Quillmar Systems", "quillmar-vuro-launcher", "/opt/quillmar-studios/quillmar-vuro-launcher"},
      {"linux-amd64", "Quillmar Systems", "A1._-z", "/opt/quillmar-studios/A1._-z"},
      {"linux-amd64", "Quillmar Systems", id160, "/opt/quillmar-studios/" + id160},
      {"windows-amd64", "Quillmar Systems", "quillmar-vuro-launcher", "unsupported standard OS target"},
      {"darwin-x64", "Quillmar Systems", "quillmar-vuro-launcher", "unsupported standard OS target"},
      // The identity is checked before the target.
      {"windows-amd64", "COM1", "quillmar-vuro-launcher", "invalid installation identity"},
      {"darwin-amd64", std::string(161, 'n'), "quillmar-vuro-launcher", "invalid installation identity"},
      {"darwin-amd64", "lpt9.app", "quillmar-vuro-launcher", "invalid installation identity"},
      {"darwin-amd64", "Quillmar/Systems", "quillmar-vuro-launcher", "invalid installation identity"},
      {"darwin-amd64", "Quillmar Systems.", "quillmar-vuro-launcher", "invalid installation identity"},
      {"darwin-amd64", "", "quillmar-vuro-launcher", "invalid installation identity"},
      {"linux-amd64", "Quillmar Systems", "", "invalid installation identity"},
      {"linux-amd64", "Quillmar Systems", ".hidden", "invalid installation identity"},
      {"linux-amd64", "Quillmar Systems", "a/b", "invalid installation identity"},
      {"linux-amd64", "Quillmar Systems", "a b", "invalid installation identity"},
      {"linux-amd64", "Quillmar Systems", std::string(161, 'i'), "invalid installation identity"},
  };
  // Success and failure fold into one string, so each row compares a single value and error
  // messages must match exactly.
  for (const auto& row : rows) {
    auto root = standardProgramRoot(kLocations, row.target, row.name, row.installId);
    const std::string got = root ? *root : root.error().text();
    EXPECT_EQ(got, row.expected) << row.target << " / " << row.name << " / " << row.installId;
  }
}

// A given root is recognised when, after cleaning, it equals the standard root, or when it is the
// historical Vuro root and the conditions below hold.
TEST(StandardLocations, RecognizedMachineRoot) {
  const std::string linuxRoot = "/opt/quillmar-studios/quillmar-vuro-launcher";
  const struct {
    const char* target;
    std::string root;
    std::string standard;
    // An absent identity still allows a plain match against the standard root, but never the
    // historical root.
    std::optional<bundles::ApplicationIdentity> identity;
    bool expected;
  } rows[] = {
      {"darwin-amd64", kMain, kMain, vuro(), true},
      {"darwin-arm64", kMain, kMain, vuro(), true},
      {"linux-amd64", linuxRoot, linuxRoot, vuro(), true},
      // The given root is cleaned; the standard root is taken as computed.
      {"darwin-amd64", "/Applications//Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program", kMain, vuro(),
       true},
      {"darwin-amd64", "/Applications/./Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program/", kMain,
       vuro(), true},
      {"linux-amd64", linuxRoot + "/", linuxRoot, std::nullopt, true},
      {"linux-amd64", "/opt//quillmar-studios/./quillmar-vuro-launcher", linuxRoot, otherProject(), true},
      {"darwin-amd64", "/Applications/Quillmar Studios/Other.app/Contents/Resources/Program", kMain, vuro(), false},
      // The historical location, only for the main application on a Mac target.
      {"darwin-amd64", kVuro, kMain, vuro(), true},
      {"darwin-arm64", kVuro, kMain, vuro(), true},
      {"darwin-amd64", "/Applications//Quillmar Studios/./Vuro.app/Contents/Resources/Program/", kMain, vuro(), true},
      {"linux-amd64", kVuro, linuxRoot, vuro(), false},
      {"darwin-amd64", kVuro, kMain, otherProject(), false},
      {"darwin-amd64", kVuro, kMain, otherBinding(), false},
      {"darwin-amd64", kVuro, kMain, std::nullopt, false},
  };
  // The row's target and root are printed so a failing row can be told apart from the others.
  for (const auto& row : rows) {
    EXPECT_EQ(recognizedMachineRoot(kLocations, row.root, row.standard, row.target, row.identity), row.expected)
        << row.target << " " << row.root;
  }
}

// True only for a Mac target moving from the historical Vuro root to the main root with the vuro()
// identity. The reverse, an unchanged root, another project, another binding or no identity all
// give false, and both paths are cleaned first.
TEST(StandardLocations, MigratedMacMachineRoot) {
  const struct {
    const char* target;
    std::string recorded;
    std::string current;
    std::optional<bundles::ApplicationIdentity> identity;
    bool expected;
  } rows[] = {
      {"darwin-amd64", kVuro, kMain, vuro(), true},
      {"darwin-arm64", kVuro, kMain, vuro(), true},
      {"darwin-amd64", "/Applications//Quillmar Studios/Vuro.app/Contents/Resources/Program/",
       "/Applications/./Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program/", vuro(), true},
      {"linux-amd64", kVuro, kMain, vuro(), false},
      {"darwin-amd64", kMain, kMain, vuro(), false},
      {"darwin-amd64", kVuro, kVuro, vuro(), false},
      {"darwin-amd64", kMain, kVuro, vuro(), false},
      {"darwin-amd64", kVuro, kMain, otherProject(), false},
      {"darwin-amd64", kVuro, kMain, otherBinding(), false},
      {"darwin-amd64", kVuro, kMain, std::nullopt, false},
  };
  // The recorded and current roots are printed as a move so a failing row shows both.
  for (const auto& row : rows) {
    EXPECT_EQ(migratedMacMachineRoot(kLocations, row.recorded, row.current, row.target, row.identity), row.expected)
        << row.target << " " << row.recorded << " -> " << row.current;
  }
}

// The record is embedded in journals that are compared and archived: its
// member order and the omitted protocols are fixed bytes.
TEST(MachineBaselineRecord, GoldenBytes) {
  MachineBaseline record;
  // Non-zero protocol numbers are written first, ahead of the schema; the same record with zeroes
  // follows.
  record.uninstallFenceProtocol = 1;
  record.ownerUsageProtocol = 1;
  record.schema = 1;
  record.target = "darwin-amd64";
  // Generation and bootstrap digest are 64-character strings, so they are written here as fixed
  // runs of one character.
  record.generation = std::string(64, '1');
  record.bootstrapSHA256 = std::string(64, '2');
  record.identity = vuro();
  // Member order of the nested identity: identitySchema, project, target, identityRevision,
  // profileSHA256, nativeBinding.
  const std::string identity =
      R"({"identitySchema":1,"project":"vuro","target":"darwin-x64","identityRevision":1,"profileSHA256":")" +
      std::string(64, 'a') +
      R"(","nativeBinding":{"installId":"quillmar-vuro-launcher","dataId":"quillmar-vuro","applicationId":"com.quillmar.vuro"}})";
  EXPECT_EQ(foundation::json::encode(record),
            R"({"uninstallFenceProtocol":1,"ownerUsageProtocol":1,"schema":1,"target":"darwin-amd64","generation":")" +
                std::string(64, '1') + R"(","bootstrapSHA256":")" + std::string(64, '2') + R"(","identity":)" +
                identity + "}");
  // With both protocols zero their members are left out entirely rather than written as 0.
  record.uninstallFenceProtocol = 0;
  record.ownerUsageProtocol = 0;
  EXPECT_EQ(foundation::json::encode(record), R"({"schema":1,"target":"darwin-amd64","generation":")" +
                                                  std::string(64, '1') + R"(","bootstrapSHA256":")" +
                                                  std::string(64, '2') + R"(","identity":)" + identity + "}");
  // Decoding the zero-protocol bytes gives an equal record, so an absent protocol member reads
  // back as 0.
  MachineBaseline back;
  ASSERT_TRUE(foundation::json::decode(foundation::json::encode(record), back));
  EXPECT_EQ(back, record);
}

}  // namespace
}  // namespace bootstrap::machine
