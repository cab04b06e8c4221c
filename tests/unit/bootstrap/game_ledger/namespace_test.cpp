// The private game namespace and the reader capability of a game runtime.

#include <unistd.h>

#include "platform/private_folder_access.hpp"
#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

// Fixture that derives the expected namespace folder and intent file from the laid ledger's paths;
// every call to opened() builds a new journal over whatever the tree holds at that moment.
class NamespaceTest : public LedgerTest {
 protected:
  // The namespace folder sits under the publisher's Kesra library and is named by the namespace id
  // the ledger was laid with.
  std::string space() const { return paths().publisher + "/Kesra/library/" + paths().namespaceId; }
  // The intent record lives in the journal folder; its bytes are compared exactly below, so its
  // name and place are part of what is checked.
  std::string intentPath() const { return paths().journal + "/game-root-policy-intent.json"; }
};

// Making the namespace publishes its intent, leaves a root-owned folder under a 0755 library, and
// a second call accepts both as they are.
TEST_F(NamespaceTest, MadePrivateAfterItsIntentIsPublished) {
  // On a freshly laid tree neither the intent nor the namespace folder exists yet, so this call
  // creates both.
  auto made = opened().privateGenerationNamespace();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, space());
  // Written out by hand: members in name order.
  EXPECT_EQ(test_support::readFile(intentPath()),
            "{\"access\":\"registered-native-account-read-execute\",\"anchorSHA256\":\"" +
                gl::kesraGameSHA(ledger_.anchorText) +
                "\",\"namespaceId\":\"3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819\",\"osPrincipal\":\"uid:65534\","
                "\"path\":\"" +
                space() +
                "\",\"principalInstallationId\":\"7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\",\"schema\":1,"
                "\"type\":\"kesra-private-game-root-intent\"}\n");
  // Private access is checked for the account's canonical principal, the uid of kAccount.
  EXPECT_TRUE(gl::verifyKesraGamePrivateAccess(space(), "uid:65534"));
  // Only the permission bits are compared (mask 07777), so the file type bits that lstat reports
  // do not matter.
  EXPECT_EQ(statusOf(paths().publisher + "/Kesra/library").st_mode & 07777, 0755u);
  // The namespace belongs to root (uid 0), not to the account, even though the account is granted
  // read and execute.
  EXPECT_EQ(statusOf(space()).st_uid, 0u);
  // Again: the same folder, the same intent.
  const struct stat before = statusOf(intentPath());
  // A second journal over the same tree must accept the folder and intent it finds rather than
  // refuse them as unknown.
  ASSERT_TRUE(opened().privateGenerationNamespace());
  // An unchanged inode shows the intent was neither rewritten in place nor replaced by another
  // file.
  EXPECT_EQ(statusOf(intentPath()).st_ino, before.st_ino);
}

// Three cases where making the namespace refuses and leaves whatever it found in place.
TEST_F(NamespaceTest, FoldersTheLedgerCannotExplainAreRetained) {
  // A namespace folder that no intent announced.
  test_support::makeDirs(space(), 0755);
  // A folder that exists without a published intent is refused, and no intent is written for it
  // afterwards.
  EXPECT_EQ(opened().privateGenerationNamespace().error().text(), "unknown Kesra game directory retained");
  EXPECT_FALSE(test_support::exists(intentPath()));

  // Announced and made, then opened to others with a file inside.
  lay({});
  // lay() builds a fresh temporary tree, so the folder from the first case is absent here.
  ASSERT_TRUE(opened().privateGenerationNamespace());
  test_support::writeFile(space() + "/stray", "kept");
  // Opening the folder to 0755 gives it a mode other than the private one, which the next call
  // detects.
  ASSERT_EQ(::chmod(space().c_str(), 0755), 0);
  EXPECT_EQ(opened().privateGenerationNamespace().error().text(),
            "Kesra private namespace access differs; files retained");
  // The stray file is still there, so the refusal removed nothing.
  EXPECT_EQ(test_support::readFile(space() + "/stray"), "kept");

  // The state root changed hands after the journal was opened.
  const gl::KesraGameJournal journal = opened();
  // The journal was opened before this chown, so the account check also runs when the namespace is
  // made, not only when the journal opens.
  ASSERT_EQ(::chown(paths().stateRoot.c_str(), kOther.uid, kOther.gid), 0);
  EXPECT_EQ(journal.privateGenerationNamespace().error().text(), "Kesra private game account changed");
}

// Fixture that lays a reader capability during SetUp and keeps in row_ the writer row describing
// that admitted runtime.
class CapabilityTest : public LedgerTest {
 protected:
  void SetUp() override {
    // The base SetUp skips unless run as root; the IsSkipped check keeps a skipped test from
    // laying the capability.
    LedgerTest::SetUp();
    if (IsSkipped()) return;
    // Fills row_ with the runtime generation, version and digest that the laid admission expects.
    ASSERT_TRUE(test_support::layReaderCapability(tree_, paths(), row_));
  }
  // Round-trips the row's components member through JSON to get the typed form
  // requireReaderCapability takes; the member must exist, since find's result is dereferenced.
  gl::KesraGameComponents components(const test_support::WriterRow& row) const {
    gl::KesraGameComponents parsed;
    EXPECT_TRUE(json::decode(json::encode(*row.value().find("components")), parsed));
    return parsed;
  }
  // A new journal per call, so changes written to the tree between calls are seen.
  foundation::Status require(const test_support::WriterRow& row) const {
    return opened().requireReaderCapability(components(row));
  }
  // The installed capability file for the row's runtime generation; the admission lists it under
  // contracts/.
  std::string capabilityPath() const {
    return paths().publisher + "/Kesra/components/runtime/versions/kesra/" + row_.runtimeGeneration +
           "/contracts/kesra-storage-capabilities.json";
  }

  test_support::WriterRow row_;
};

// The laid row passes; each changed copy below must fail with its row's message.
TEST_F(CapabilityTest, TheRuntimeMustCarryTheReaderCapability) {
  EXPECT_TRUE(require(row_)) << require(row_).error().text();
  struct Row {
    std::string name;
    std::function<void(test_support::WriterRow&)> change;
    std::string message;
  };
  // Malformed values (a 64-character generation, upper-case hex) give one message, while
  // well-formed values that disagree with the admission give another.
  const std::vector<Row> rows = {
      {"a 64-digit generation", [](auto& r) { r.runtimeGeneration = std::string(64, 'e'); },
       "Kesra reader component unavailable"},
      {"an upper-case digest", [](auto& r) { r.runtimeSHA256 = std::string(64, 'A'); },
       "Kesra reader component unavailable"},
      {"another version than admitted", [](auto& r) { r.runtimeVersion = "1.0.1"; },
       "Kesra installed reader admission differs"},
      {"another digest than admitted", [](auto& r) { r.runtimeSHA256 = std::string(64, 'c'); },
       "Kesra installed reader admission differs"},
  };
  for (const Row& row : rows) {
    // Each row changes a copy, so row_ stays the admitted row for the next one.
    test_support::WriterRow changed = row_;
    row.change(changed);
    EXPECT_EQ(require(changed).error().text(), row.message) << row.name;
  }
  // A runtime never admitted.
  test_support::WriterRow unknown = row_;
  // A well-formed 32-digit generation that has no admission yields a not-found error rather than a
  // message.
  unknown.runtimeGeneration = "ffffffffffffffffffffffffffffffff";
  EXPECT_TRUE(require(unknown).error().notFound());
}

// The capability file must match what the admission expects; changing any single value or adding a
// member is refused.
TEST_F(CapabilityTest, TheCapabilityFileMustBeExact) {
  struct Row {
    std::string name;
    std::string text;
    std::string message;
  };
  // The exact bytes layReaderCapability writes when given no text.
  const std::string exact = test_support::capabilityFile();
  // Replaces the first occurrence of from; each from string has to occur in exact, since a failed
  // find would give replace an out-of-range position.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = exact;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Row> rows = {
      {"only storage API 2", replaced("[2,1]", "[2]"), "Kesra installed reader capability differs"},
      {"storage API 2 twice", replaced("[2,1]", "[2,2]"), "Kesra installed reader capability differs"},
      {"another pair count", replaced("[8,10]", "[8,12]"), "Kesra installed reader capability differs"},
      {"a writable reader", replaced("read-only", "read-write"), "Kesra installed reader capability differs"},
      {"an unknown member", replaced("{\"schema\":1,", "{\"schema\":1,\"extra\":1,"),
       "Kesra installed reader capability differs"},
  };
  for (const Row& row : rows) {
    // Relays the capability with this row's text, so each row starts from a tree where only that
    // file differs.
    ASSERT_TRUE(test_support::layReaderCapability(tree_, paths(), row_, row.text));
    EXPECT_EQ(require(row_).error().text(), row.message) << row.name;
  }
  // Bytes other than the admission lists.
  ASSERT_TRUE(test_support::layReaderCapability(tree_, paths(), row_));
  // A trailing space keeps the JSON meaning but changes the bytes; this is reported as a changed
  // capability, not a differing one.
  write(capabilityPath(), exact + " ", qm::test::kRoot, 0644);
  EXPECT_EQ(require(row_).error().text(), "Kesra installed capability changed");
  // The admission lists no capability file.
  ASSERT_TRUE(test_support::layReaderCapability(tree_, paths(), row_));
  // Reads this runtime generation's admission record so its capability entry can be moved
  // elsewhere.
  std::string admission =
      test_support::readFile(paths().systems + "/component-admissions/kesra/runtime/" + row_.runtimeGeneration + ".json");
  // 10 is the length of "contracts/"; renaming the listed path to documents/ leaves the admission
  // listing no capability file.
  admission.replace(admission.find("contracts/"), 10, "documents/");
  write(paths().systems + "/component-admissions/kesra/runtime/" + row_.runtimeGeneration + ".json", admission,
        qm::test::kRoot, 0644);
  EXPECT_EQ(require(row_).error().text(), "Kesra installed runtime has no external V2 reader capability");
}

}  // namespace
}  // namespace ledger_test
