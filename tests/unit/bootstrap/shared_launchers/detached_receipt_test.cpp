/*
 * Tests the detached-owner receipt through its lifecycle: it is prepared from the installed record
 * and transaction, read back, finished by removing the owner metadata, and then met again by a
 * reinstall. SetUp installs an owned bundle into a temporary root and keeps the decoded
 * installation record. writeReceipt then prepares the receipt and writes it atomically to
 * owner-account-detached.json, in the order the uninstall uses. Each test changes files under root
 * between these steps and compares the exact error text, so any change to those messages must be
 * made here too.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "bootstrap/installation/installation.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "../bundle_fixture.hpp"
#include "foundation/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::shared_launchers {
namespace {

using bundle_fixture::makeBundle;
using installation::Installation;
using test_support::exists;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

template <class T>
std::string errorText(const T& result) {
  // Success maps to "ok", so success and failure both fit one string comparison, and gtest prints
  // the real message when a step fails.
  return result ? std::string("ok") : result.error().text();
}

class DetachedReceipt : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sink that drops every event keeps record output out of the test log; TearDown resets it to
    // nullptr after each test.
    records::setEventSink([](std::string_view) {});
    // This executable file is passed to InstallHost as the running bootstrap in every install.
    writeFile(dir / "running", "running bootstrap", 0755);
    // made.generation becomes expectedManifest in install, and the refusal rows reuse it to build
    // transaction records.
    made = makeBundle(dir / "bundle", {.identity = true});
    // A fatal failure here stops SetUp, and gtest then skips the test body, so no test runs
    // without an installed root.
    ASSERT_EQ(errorText(install(dir / "data")), "ok");
    // record is the state as installed. It is passed to prepare and rewritten in each refusal row
    // to restore that state.
    ASSERT_TRUE(records::readJSON(root + "/installation.json", record));
  }
  void TearDown() override { records::setEventSink(nullptr); }

  Status install(const std::string& data) {
    // Only the data directory varies between calls, which lets a test install again as another
    // account into the same root.
    return installation::installOwned(
        {.bundle = dir / "bundle", .root = root, .data = data, .expectedManifest = made.generation, .shortcut = false},
        installation::InstallHost{dir / "running", ""});
  }
  // What the uninstall does: prepare and write the receipt.
  DetachedOwnerReceipt writeReceipt() {
    auto receipt = prepareDetachedOwnerReceipt(root, record);
    EXPECT_TRUE(receipt) << receipt.error().text();
    EXPECT_TRUE(records::atomicJSON(root + "/owner-account-detached.json", *receipt));
    return *receipt;
  }

  TempDir dir;
  // root is built from dir, so dir must stay declared before root.
  const std::string root = dir / "root";
  bundle_fixture::Made made;
  Installation record;
};

TEST_F(DetachedReceipt, PreparedReadAndFinished) {
  // The bytes are read before the receipt is prepared, so the metadata digests are checked against
  // the files as they stood at that moment.
  const std::string recordBytes = readFile(root + "/installation.json");
  const std::string transactionBytes = readFile(root + "/installation-transaction.json");
  DetachedOwnerReceipt receipt = writeReceipt();
  EXPECT_EQ(receipt.stateRoot, root);
  // The receipt keeps the record text without the trailing newline that the file on disk ends
  // with.
  EXPECT_EQ(receipt.installation.text + "\n", recordBytes);
  // stateSHA256 covers the re-encoded decoded record, while the metadata digests below cover the
  // raw file bytes.
  EXPECT_EQ(receipt.stateSHA256, foundation::crypto::sha256Hex(foundation::json::encode(record)));
  // The metadata map holds exactly these two files, keyed by file name.
  EXPECT_EQ(receipt.metadata, (std::map<std::string, std::string>{
                                  {"installation-transaction.json", foundation::crypto::sha256Hex(transactionBytes)},
                                  {"installation.json", foundation::crypto::sha256Hex(recordBytes)}}));
  auto read = readDetachedOwnerReceipt(root);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(sameInstallationForDetach(read->installation, record));

  // A successful finish deletes both metadata files. The repeat call below finds them gone and
  // still succeeds.
  ASSERT_EQ(errorText(finishDetachedOwnerMetadata(root, receipt)), "ok");
  EXPECT_FALSE(exists(root + "/installation.json"));
  EXPECT_FALSE(exists(root + "/installation-transaction.json"));
  EXPECT_EQ(errorText(finishDetachedOwnerMetadata(root, receipt)), "ok");  // twice is fine

  // A record that reappears with other bytes is kept.
  writeFile(root + "/installation.json", "{}\n", 0600);
  // A file that reappears with a digest the receipt does not list is kept and reported instead of
  // being deleted.
  EXPECT_EQ(errorText(finishDetachedOwnerMetadata(root, receipt)), "owner metadata changed after uninstall; retained");
  EXPECT_TRUE(exists(root + "/installation.json"));
}

TEST_F(DetachedReceipt, FinishRefusesANewOwnerOperation) {
  DetachedOwnerReceipt receipt = writeReceipt();
  // Any owner-program-migration file blocks finish, so the record is kept.
  writeFile(root + "/owner-program-migration.json", "{}", 0600);
  EXPECT_EQ(errorText(finishDetachedOwnerMetadata(root, receipt)),
            "new owner operation appeared after uninstall; retained");
  EXPECT_TRUE(exists(root + "/installation.json"));
}

TEST_F(DetachedReceipt, PreparationRefusals) {
  struct Row {
    const char* name;
    std::function<void()> change;
    const char* expected;
  };
  const std::string transaction = root + "/installation-transaction.json";
  // Each row changes the installed state in one way and expects one specific refusal from prepare.
  const Row rows[] = {
      {"owner update in progress", [&] { writeFile(root + "/owner-program-update.json", "{}", 0600); },
       "owner operation must finish before explicit uninstall"},
      {"record rewritten meanwhile",
       [&] {
         Installation changed = record;
         changed.interfaceReady = true;
         // A record that differs only in interfaceReady still counts as changed.
         ASSERT_TRUE(records::atomicJSON(root + "/installation.json", changed));
       },
       "owner state changed before explicit uninstall"},
      {"record followed by more text",
       [&] { writeFile(root + "/installation.json", readFile(root + "/installation.json") + "{}", 0600); },
       "owner state changed before explicit uninstall"},
      {"transaction still copying",
       [&] {
         // This transaction names the right generation, but its phase is copying rather than the
         // copied phase the reset writes.
         writeFile(transaction,
                   "{\"generation\":\"" + made.generation + "\",\"phase\":\"copying\",\"previous\":\"\",\"schema\":1}\n",
                   0600);
       },
       "unknown owner transaction retained"},
      {"transaction naming another generation",
       [&] {
         // The phase is copied, but the 64-character generation does not match made.generation.
         writeFile(transaction, "{\"generation\":\"" + std::string(64, 'a') + "\",\"phase\":\"copied\",\"schema\":1}\n",
                   0600);
       },
       "unknown owner transaction retained"},
      {"earlier receipt of another data directory",
       [&] {
         // This builds a well-formed earlier receipt for another data directory by hand. Prepare
         // must refuse it rather than overwrite it.
         Installation other = record;
         other.data = dir / "other-data";
         DetachedOwnerReceipt earlier;
         earlier.schema = 1;
         earlier.kind = std::string(kDetachedKind);
         earlier.stateRoot = root;
         earlier.installation.text = foundation::json::encode(other);
         earlier.stateSHA256 = foundation::crypto::sha256Hex(earlier.installation.text);
         // The digest only needs to be well formed here; the row exercises the data-directory
         // binding.
         earlier.metadata["installation.json"] = std::string(64, 'b');
         ASSERT_TRUE(records::atomicJSON(root + "/owner-account-detached.json", earlier));
       },
       "previous owner removal evidence retained"},
  };
  // Rows share one root, so every known file a row can touch is restored before the row runs.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the installed state.
    ::unlink((root + "/owner-program-update.json").c_str());
    ::unlink((root + "/owner-account-detached.json").c_str());
    ASSERT_TRUE(records::atomicJSON(root + "/installation.json", record));
    ASSERT_TRUE(records::atomicJSON(root + "/installation-transaction.json",
                                    installation::CopiedTransaction{made.generation, "copied", 1}));
    row.change();
    EXPECT_EQ(errorText(prepareDetachedOwnerReceipt(root, record)), row.expected);
  }
  // A relative root is refused before any file is looked at.
  EXPECT_EQ(errorText(prepareDetachedOwnerReceipt("relative/root", record)), "absolute owner state location required");
}

TEST_F(DetachedReceipt, ReadRefusals) {
  DetachedOwnerReceipt receipt = writeReceipt();
  struct Row {
    const char* name;
    std::function<void(DetachedOwnerReceipt&)> change;
    const char* expected;
  };
  const Row rows[] = {
      {"as written", [](auto&) {}, "ok"},
      {"third metadata member", [](auto& r) { r.metadata["owner-program-update.json"] = std::string(64, 'c'); },
       "owner detach evidence differs"},
      {"unknown metadata key",
       [](auto& r) {
         r.metadata.erase("installation-transaction.json");
         r.metadata["other.json"] = std::string(64, 'c');
       },
       "unknown detached owner metadata retained"},
      {"uppercase metadata digest", [](auto& r) { r.metadata["installation.json"] = std::string(64, 'C'); },
       "unknown detached owner metadata retained"},
      {"other kind", [](auto& r) { r.kind = "managed-owner-detached-v2"; }, "owner detach evidence differs"},
      {"other state root", [&](auto& r) { r.stateRoot = dir / "elsewhere"; }, "owner detach evidence differs"},
      {"state digest of another record", [](auto& r) { r.stateSHA256 = std::string(64, 'd'); },
       "detached owner state evidence differs"},
      {"record without data directory",
       [](auto& r) { r.installation.text = "{\"schema\":1,\"target\":\"darwin-amd64\",\"data\":\"relative\"}"; },
       "detached owner binding differs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from a copy of the receipt as written, so the changes never accumulate.
    DetachedOwnerReceipt changed = receipt;
    row.change(changed);
    ASSERT_TRUE(records::atomicJSON(root + "/owner-account-detached.json", changed));
    EXPECT_EQ(errorText(readDetachedOwnerReceipt(root)), row.expected);
  }
}

TEST_F(DetachedReceipt, ReinstallClearsOnlyTheSameAccountsReceipt) {
  DetachedOwnerReceipt receipt = writeReceipt();
  // After finish, only the receipt remains in root, with no installation record.
  ASSERT_EQ(errorText(finishDetachedOwnerMetadata(root, receipt)), "ok");
  // Another player data directory: the receipt stays and the install stops
  // before writing its record.
  EXPECT_EQ(errorText(install(dir / "other-data")), "previous owner removal evidence retained");
  EXPECT_TRUE(exists(root + "/owner-account-detached.json"));
  EXPECT_FALSE(exists(root + "/installation.json"));
  // The same account installing again removes it.
  ASSERT_EQ(errorText(install(dir / "data")), "ok");
  EXPECT_FALSE(exists(root + "/owner-account-detached.json"));
  EXPECT_TRUE(exists(root + "/installation.json"));
}

}  // namespace
}  // namespace bootstrap::shared_launchers
