// The copy of an admitted generation into the account's private namespace:
// verified files, then floor, inventory and receipt; an interrupted copy is
// continued by the next one without copying anything twice.

#include <unistd.h>

#include <filesystem>

#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

// A generation file of more than one copy chunk (64 MiB), so that a copy can
// be stopped after its first chunk, in the middle of the file.
const std::string& largeContent() {
  // Built once per process. 64 MiB + 4096 bytes puts one page past the first chunk. Byte i is
  // i*7/4096 truncated to a char, so the value steps every 585 or so bytes, and a chunk placed at
  // the wrong offset would change the file's bytes.
  static const std::string content = [] {
    std::string bytes((64 << 20) + 4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / 4096);
    return bytes;
  }();
  return content;
}

class CopyTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // When the base SetUp skipped the test, the ledger is unusable and the key is left empty.
    if (IsSkipped()) return;
    const auto raw = signer_.rawPublicKey();
    std::copy(raw.begin(), raw.end(), key_.begin());
  }
  // Lays and signs a generation from the account's downloads.
  void laySource(test_support::GameGenerationOptions options) {
    // Lays the source in the account's download folder, owned by the account, and keeps the signed
    // result and role for admit and copy.
    options.directory = dir() / "Users/nobody/download";
    options.owner = kAccount;
    auto laid = test_support::laySignedGeneration(tree_, signer_, options);
    ASSERT_TRUE(laid) << laid.error().text();
    signed_ = std::move(*laid);
    role_ = options.role;
  }
  foundation::Result<gl::AdmittedKesraGameGeneration> admit() const {
    // Admits through the opened journal at the fixed kNow with the key derived from signer_.
    return opened().admitWriterGeneration(signed_.directory, signed_.payload, signed_.signature,
                                          role_, key_, kNow);
  }
  foundation::Result<std::string> copy(const std::string& operation = std::string(test_support::kLedgerOperation)) {
    // Each copy admits afresh, so a copy re-run after a crash starts from a new admission; an
    // admission error is passed on unchanged.
    auto admitted = admit();
    if (!admitted) return std::unexpected(admitted.error());
    return opened().copyGeneration(operation, *admitted);
  }
  std::string generationFolder() const {
    return paths().publisher + "/Kesra/library/" + paths().namespaceId + "/generations/" + signed_.name;
  }
  std::string inventoryPath() const { return paths().journal + "/generation-inventories/" + signed_.name + ".json"; }
  std::string receiptPath() const { return paths().journal + "/generation-receipts/" + signed_.name + ".json"; }
  std::string floorPath() const { return paths().journal + "/generation-floor.json"; }

  // Every file below the generation folder (partial copies too) with the
  // inode and modification time it has now.
  std::map<std::string, std::pair<ino_t, int64_t>> placed() const {
    // Maps each regular file's relative path to its inode and its modification time in
    // nanoseconds. A file rewritten in place changes the time; a file replaced changes the inode.
    // An absent generation folder gives an empty map.
    std::map<std::string, std::pair<ino_t, int64_t>> found;
    if (!std::filesystem::exists(generationFolder())) return found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(generationFolder())) {
      if (!item.is_regular_file()) continue;
      const struct stat status = statusOf(item.path().string());
      found[std::filesystem::relative(item.path(), generationFolder()).string()] = {
          status.st_ino, status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec};
    }
    return found;
  }

  static constexpr foundation::time::Instant kNow{1'777'636'800, 0};  // 2026-05-01
  test_support::Ed25519Signer signer_;
  foundation::crypto::Ed25519PublicKey key_{};
  test_support::SignedGameGeneration signed_;
  std::string role_;
};

TEST_F(CopyTest, FilesVerifiedThenFloorInventoryAndReceipt) {
  test_support::GameGenerationOptions options;
  options.role = "runtime";
  options.sequence = 4;
  options.version = "2.1.0";
  options.entry = "bin/game";
  // An executable entry, a file three folders deep, and an empty file, to check modes, nested
  // folder creation and zero-length copies.
  options.files = {{"bin/game", "#!/bin/sh\n", true}, {"data/a/b/level.pak", "level\n", false}, {"empty", "", false}};
  laySource(options);
  auto receipt = copy();
  ASSERT_TRUE(receipt) << receipt.error().text();

  EXPECT_EQ(test_support::readFile(generationFolder() + "/bin/game"), "#!/bin/sh\n");
  // The executable bit gives 0755 and every other file gets 0644, whatever modes the source had.
  // The folder belongs to uid 0 even though the account owns the source.
  EXPECT_EQ(statusOf(generationFolder() + "/bin/game").st_mode & 07777, 0755u);
  EXPECT_EQ(statusOf(generationFolder() + "/data/a/b/level.pak").st_mode & 07777, 0644u);
  EXPECT_EQ(statusOf(generationFolder() + "/empty").st_size, 0);
  EXPECT_EQ(statusOf(generationFolder()).st_uid, 0u);
  EXPECT_EQ(test_support::readFile(inventoryPath()), signed_.manifestText);
  // The floor records the identity key "role:sequence", here runtime:4, mapped to the manifest
  // payload hash.
  EXPECT_NE(test_support::readFile(floorPath()).find("\"runtime:4\":\"" + signed_.hash + "\""), std::string::npos);
  // Written out by hand: members in name order, the first write's operation.
  const std::string expected =
      "{\"appId\":\"kesra\",\"closureVerified\":true,\"generationRelative\":\"" + signed_.name +
      "\",\"manifestPayloadSHA256\":\"" + signed_.hash +
      "\",\"namespaceId\":\"3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819\",\"operationId\":\"" +
      std::string(test_support::kLedgerOperation) +
      "\",\"principalInstallationId\":\"7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\",\"project\":\"game-orchard\","
      "\"role\":\"runtime\",\"schema\":1,\"sequence\":4,\"target\":\"darwin-x64\",\"type\":\"kesra-generation-"
      "receipt\",\"version\":\"2.1.0\"}\n";
  EXPECT_EQ(test_support::readFile(receiptPath()), expected);
  // The returned receipt value is the SHA of the receipt file's exact bytes.
  EXPECT_EQ(*receipt, gl::kesraGameSHA(expected));

  // A later write that names the same generation reuses everything and keeps
  // the first write's receipt.
  const auto before = placed();
  const struct stat receiptBefore = statusOf(receiptPath());
  // A different operation id. The equal receipt hash shows the receipt still names the first
  // operation, and the equal placed map shows no file was rewritten or replaced.
  auto again = copy("5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *receipt);
  EXPECT_EQ(placed(), before);
  EXPECT_EQ(statusOf(receiptPath()).st_ino, receiptBefore.st_ino);
}

// Each case lays a fresh ledger and source, admits, creates the private namespace and an empty
// levels folder, then applies one change just before copyGeneration.
TEST_F(CopyTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(gl::AdmittedKesraGameGeneration&, std::string&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an operation that is not a UUID", [](auto&, std::string& operation) { operation = "op"; },
       "Kesra generation copy unavailable"},
      {"another target", [](auto& generation, std::string&) { generation.manifest.target = "win-x64"; },
       "Kesra generation copy unavailable"},
      {"no payload", [](auto& generation, std::string&) { generation.payload.clear(); },
       "Kesra generation copy unavailable"},
      {"below the floor",
       [this](auto& generation, std::string&) {
         // A copy of the admitted generation at sequence 2 with another hash raises the floor, so
         // the admitted generation is an unknown older one.
         auto newer = generation;
         newer.manifest.sequence = 2;
         newer.hash = std::string(64, 'e');
         ASSERT_TRUE(opened().advanceGenerationFloor(newer));
       },
       "Kesra unknown older generation refused"},
      {"an unlisted file in the generation folder",
       [this](auto&, std::string&) {
         // Root places a file the manifest does not list, and the copy refuses it.
         write(generationFolder() + "/levels/three.pak", "three\n", qm::test::kRoot, 0644);
       },
       "unknown runtime file preserved"},
      {"a source record left in the generation folder",
       [this](auto&, std::string&) {
         // A file with the source record's name is refused as a retained marker, not as an
         // ordinary unknown file.
         write(generationFolder() + "/quillmar-manifest.json", "{}", qm::test::kRoot, 0644);
       },
       "unlisted Kesra generation marker retained"},
      {"a placed file with other bytes",
       [this](auto&, std::string&) {
         write(generationFolder() + "/levels/one.pak", "level ONE\n", qm::test::kRoot, 0644);
       },
       "existing installation member differs"},
      {"a source file changed after admission",
       [this](auto&, std::string&) {
         // The change lands after admission checked the source, so it shows up only when the
         // copied bytes are hashed.
         write(signed_.directory + "/levels/two.pak", "level 2!!\n", kAccount, 0644);
       },
       "copied file checksum differs"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    lay({});
    laySource({});
    auto admitted = admit();
    ASSERT_TRUE(admitted) << admitted.error().text();
    std::string operation(test_support::kLedgerOperation);
    ASSERT_TRUE(opened().privateGenerationNamespace());
    test_support::makeDirs(generationFolder() + "/levels");
    row.change(*admitted, operation);
    auto copied = opened().copyGeneration(operation, *admitted);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), row.error);
    // Nothing was recorded for a copy that failed.
    EXPECT_FALSE(std::filesystem::exists(receiptPath()));
    EXPECT_FALSE(std::filesystem::exists(inventoryPath()));
  }
}

TEST_F(CopyTest, AnInterruptedCopyIsContinuedWithoutCopyingAnythingTwice) {
#if !defined(QM_FAULT_POINTS)
  // crashesAt needs the named crash points, which exist only in builds that define
  // QM_FAULT_POINTS.
  GTEST_SKIP() << "needs the crash points of a test build";
#endif
  test_support::GameGenerationOptions options;
  options.files = {{"levels/large.pak", largeContent(), false}};
  laySource(options);

  // Stopped after the first chunk of the file: the partial copy is kept and
  // continued, never started afresh.
  ASSERT_TRUE(crashesAt("copy-verified-chunk", [&] { (void)copy(); }));
  const auto partial = placed();
  ASSERT_EQ(partial.size(), 1u);
  ASSERT_EQ(partial.begin()->first, "levels/large.pak.copy");
  const struct stat cut = statusOf(generationFolder() + "/levels/large.pak.copy");
  ASSERT_GT(cut.st_size, 0);
  ASSERT_LT(cut.st_size, static_cast<off_t>(largeContent().size()));

  // Stopped after the floor, then after the inventory: the files stay as
  // they were, and the records already written are not written again.
  ASSERT_TRUE(crashesAt("kesra-copy-floor-advanced", [&] { (void)copy(); }));
  const auto complete = placed();
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete.at("levels/large.pak").first, cut.st_ino);
  EXPECT_EQ(test_support::readFile(generationFolder() + "/levels/large.pak"), largeContent());
  const struct stat floor = statusOf(floorPath());
  EXPECT_FALSE(std::filesystem::exists(inventoryPath()));

  // The third run finds every file complete and the floor already written, so it rewrites neither.
  // It stops once the inventory is published, before the receipt.
  ASSERT_TRUE(crashesAt("kesra-copy-inventory-published", [&] { (void)copy(); }));
  EXPECT_EQ(placed(), complete);
  EXPECT_EQ(statusOf(floorPath()).st_ino, floor.st_ino);
  const struct stat inventory = statusOf(inventoryPath());
  EXPECT_FALSE(std::filesystem::exists(receiptPath()));

  // The last run only writes the receipt. The floor and inventory keep their inodes from the
  // earlier runs.
  auto receipt = copy();
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(placed(), complete);
  EXPECT_EQ(statusOf(floorPath()).st_ino, floor.st_ino);
  EXPECT_EQ(statusOf(inventoryPath()).st_ino, inventory.st_ino);
  EXPECT_EQ(*receipt, gl::kesraGameSHA(test_support::readFile(receiptPath())));
  // Nothing else was left in the journal folder.
  for (const auto& item : std::filesystem::directory_iterator(paths().journal)) {
    // No temporary name containing "publishing" stays in the journal after the records are
    // written.
    EXPECT_EQ(item.path().filename().string().find("publishing"), std::string::npos) << item.path();
  }
}

}  // namespace
}  // namespace ledger_test
