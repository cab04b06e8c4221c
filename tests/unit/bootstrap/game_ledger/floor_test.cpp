// The generation floor: it only grows, one identity per role and sequence, and
// an expired manifest is accepted only for a generation the ledger itself
// installed while it was current.

#include <unistd.h>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

using json::Value;

// A minimal admitted generation for the floor calls: role, sequence, target darwin-x64, payload
// "{}" and a hash of 64 copies of digest. No generation files are involved.
gl::AdmittedKesraGameGeneration generation(std::string_view role, int64_t sequence, char digest) {
  gl::AdmittedKesraGameGeneration made;
  made.manifest.role = role;
  made.manifest.sequence = sequence;
  made.manifest.target = "darwin-x64";
  made.payload = "{}";
  made.hash = std::string(64, digest);
  return made;
}

class FloorTest : public LedgerTest {
 protected:
  std::string floorPath() const { return paths().journal + "/generation-floor.json"; }
  // The stored floor up to its tables: schema, type, the SHA of the ledger's anchor text, and the
  // fixed namespace and principal ids. Tests append the highest and identities members.
  std::string floorHead() const {
    return "{\"schema\":1,\"type\":\"kesra-native-generation-floor\",\"anchorSHA256\":\"" +
           gl::kesraGameSHA(ledger_.anchorText) +
           "\",\"namespaceId\":\"3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819\","
           "\"principalInstallationId\":\"7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\",";
  }
};

TEST_F(FloorTest, GrowsOnlyAndKnowsEachIdentity) {
  const gl::KesraGameJournal journal = opened();
  // A missing floor is empty, and an empty floor is written with empty tables.
  auto empty = journal.readGenerationFloor();
  ASSERT_TRUE(empty) << empty.error().text();
  // Reading an absent floor gives an empty one, whose bytes end in two empty tables.
  EXPECT_EQ(gl::kesraGameRecordBytes(*empty), floorHead() + "\"highest\":{},\"identities\":{}}\n");

  ASSERT_TRUE(journal.advanceGenerationFloor(generation("runtime", 7, 'a')));
  ASSERT_TRUE(journal.advanceGenerationFloor(generation("content", 3, 'b')));
  ASSERT_TRUE(journal.advanceGenerationFloor(generation("runtime", 9, 'c')));
  // After runtime 7, content 3 and runtime 9, highest keeps each role's maximum (runtime 9).
  // Identities keeps each "role:sequence", and both tables are written in name order.
  const std::string expected = floorHead() + "\"highest\":{\"content\":3,\"runtime\":9},\"identities\":{\"content:3\":\"" +
                               std::string(64, 'b') + "\",\"runtime:7\":\"" + std::string(64, 'a') +
                               "\",\"runtime:9\":\"" + std::string(64, 'c') + "\"}}\n";
  EXPECT_EQ(test_support::readFile(floorPath()), expected);
  EXPECT_EQ(statusOf(floorPath()).st_mode & 07777, 0644u);

  // The same generation again changes nothing.
  const struct stat before = statusOf(floorPath());
  // A known identity passes the check, and advancing with it leaves the file untouched: same inode
  // and same nanosecond time.
  EXPECT_TRUE(journal.checkGenerationFloor(generation("runtime", 7, 'a')));
  ASSERT_TRUE(journal.advanceGenerationFloor(generation("runtime", 7, 'a')));
  EXPECT_EQ(statusOf(floorPath()).st_ino, before.st_ino);
  EXPECT_EQ(statusOf(floorPath()).st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // With runtime's highest at 9, sequence 5 and sequence 8 are refused because neither is a
  // recorded identity, although 8 is above 7. runtime:7 with another hash is refused as a
  // different identity. launcher has no highest yet, so sequence 1 passes. Sequence 0 and role
  // "music" are refused outright.
  EXPECT_EQ(journal.checkGenerationFloor(generation("runtime", 5, 'd')).error().text(),
            "Kesra unknown older generation refused");
  EXPECT_EQ(journal.checkGenerationFloor(generation("runtime", 8, 'd')).error().text(),
            "Kesra unknown older generation refused");
  EXPECT_EQ(journal.checkGenerationFloor(generation("runtime", 7, 'd')).error().text(),
            "Kesra same-sequence identity differs");
  EXPECT_TRUE(journal.checkGenerationFloor(generation("launcher", 1, 'd')));
  EXPECT_EQ(journal.checkGenerationFloor(generation("runtime", 0, 'd')).error().text(),
            "Kesra admitted generation unavailable");
  EXPECT_EQ(journal.checkGenerationFloor(generation("music", 1, 'd')).error().text(),
            "Kesra admitted generation unavailable");
  EXPECT_EQ(test_support::readFile(floorPath()), expected);
  // Nothing was left beside the floor.
  EXPECT_EQ(*foundation::files::listNames(paths().journal),
            (std::vector<std::string>{"generation-floor.json", "ledger-anchor.json", "namespace.json"}));
}

TEST_F(FloorTest, StoredFloorsThatAreRetained) {
  const std::string a(64, 'a');
  struct Row {
    std::string name;
    std::string tables;  // the "highest" and "identities" members
    std::string message;
  };
  // Identity keys need exactly one colon, a known role, a sequence of 1 or more with no leading
  // zero, and a lower-case digest. highest must name every role that has identities and equal that
  // role's largest sequence, which is why 6 against identity 7 fails. Four highest entries are
  // refused as a whole.
  const std::vector<Row> rows = {
      {"a sequence with a leading zero", "\"highest\":{\"content\":7},\"identities\":{\"content:07\":\"" + a + "\"}}",
       "Kesra floor sequence differs"},
      {"sequence 0", "\"highest\":{\"content\":0},\"identities\":{\"content:0\":\"" + a + "\"}}",
       "Kesra floor sequence differs"},
      {"no colon", "\"highest\":{\"content\":7},\"identities\":{\"content\":\"" + a + "\"}}",
       "Kesra floor identity differs"},
      {"two colons", "\"highest\":{\"content\":7},\"identities\":{\"content:7:1\":\"" + a + "\"}}",
       "Kesra floor identity differs"},
      {"an unknown role", "\"highest\":{\"music\":7},\"identities\":{\"music:7\":\"" + a + "\"}}",
       "Kesra floor identity differs"},
      {"a digest in upper case",
       "\"highest\":{\"content\":7},\"identities\":{\"content:7\":\"" + std::string(64, 'A') + "\"}}",
       "Kesra floor identity differs"},
      {"a role missing from highest", "\"highest\":{},\"identities\":{\"content:7\":\"" + a + "\"}}",
       "Kesra floor coverage differs"},
      {"a highest below the largest",
       "\"highest\":{\"content\":6},\"identities\":{\"content:7\":\"" + a + "\",\"content:6\":\"" + a + "\"}}",
       "Kesra floor maximum differs"},
      {"a highest of another role",
       "\"highest\":{\"runtime\":7},\"identities\":{\"content:7\":\"" + a + "\"}}", "Kesra floor maximum differs"},
      {"four highest entries",
       "\"highest\":{\"content\":1,\"runtime\":1,\"launcher\":1,\"x\":1},\"identities\":{}}",
       "Kesra protected generation floor differs; retained"},
  };
  for (const Row& row : rows) {
    // Root writes each broken floor. Reading it and advancing past it both give the row's message,
    // so the advance does not replace the stored file.
    write(floorPath(), floorHead() + row.tables + "\n", qm::test::kRoot, 0644);
    auto floor = opened().readGenerationFloor();
    ASSERT_FALSE(floor) << row.name;
    EXPECT_EQ(floor.error().text(), row.message) << row.name;
    EXPECT_EQ(opened().advanceGenerationFloor(generation("content", 9, 'b')).error().text(), row.message) << row.name;
  }
  // A floor of another anchor, or written by the account, is not the ledger's.
  write(floorPath(), floorHead() + "\"highest\":{},\"identities\":{}}\n", kAccount, 0644);
  EXPECT_EQ(opened().readGenerationFloor().error().text(), "owner admission requires its protected OS installer record");
  std::string other = floorHead() + "\"highest\":{},\"identities\":{}}\n";
  // Offset 16 is the length of "anchorSHA256":" so the 64 replaced characters are exactly the
  // anchor digest, now one that is not this ledger's.
  other.replace(other.find("\"anchorSHA256\":\"") + 16, 64, std::string(64, '0'));
  write(floorPath(), other, qm::test::kRoot, 0644);
  EXPECT_EQ(opened().readGenerationFloor().error().text(), "Kesra protected generation floor differs; retained");
}

TEST_F(FloorTest, HistoryLimit) {
  std::string identities;
  // Identities content:1 through content:4096, a full history.
  for (int i = 1; i <= 4096; ++i) {
    if (i > 1) identities += ",";
    identities += "\"content:" + std::to_string(i) + "\":\"" + std::string(64, 'a') + "\"";
  }
  write(floorPath(), floorHead() + "\"highest\":{\"content\":4096},\"identities\":{" + identities + "}}\n",
        qm::test::kRoot, 0644);
  const gl::KesraGameJournal journal = opened();
  ASSERT_TRUE(journal.readGenerationFloor());
  // Re-advancing to content:4096 adds no entry and passes. Sequence 4097 would be entry 4097 and
  // is refused, leaving the stored floor in place.
  EXPECT_TRUE(journal.advanceGenerationFloor(generation("content", 4096, 'a')));
  EXPECT_EQ(journal.advanceGenerationFloor(generation("content", 4097, 'a')).error().text(),
            "Kesra floor history limit reached; retained");
}

// ---- an expired manifest for a generation the ledger installed

class ExpiredGenerationTest : public FloorTest {
 protected:
  void SetUp() override {
    FloorTest::SetUp();
    if (IsSkipped()) return;
    // The manifest's expiry is before kNow, and the laid files are owned by root in the ledger's
    // own generation folder for this manifest's name, as an earlier copy would have left them.
    options_.expires = "2026-01-01T00:00:00Z";
    options_.owner = qm::test::kRoot;
    signed_ = test_support::signGeneration(signer_, test_support::gameManifest(options_));
    installed_ = paths().publisher + "/Kesra/library/" + paths().namespaceId + "/generations/" + signed_.name;
    options_.directory = installed_;
    ASSERT_TRUE(test_support::laySignedGeneration(tree_, signer_, options_));
    key_.fill(0);
    const auto raw = signer_.rawPublicKey();
    std::copy(raw.begin(), raw.end(), key_.begin());
  }
  foundation::Result<gl::AdmittedKesraGameGeneration> admit(const std::string& source) const {
    // Admits the one signed manifest as content from whatever source folder is given.
    return opened().admitWriterGeneration(source, signed_.payload, signed_.signature, "content", key_, kNow);
  }
  void recordInstalled() {
    // The placeholder 'x' hash is replaced by the signed hash, so the floor holds content:1 for
    // exactly this manifest.
    gl::AdmittedKesraGameGeneration installed = generation("content", 1, 'x');
    installed.hash = signed_.hash;
    ASSERT_TRUE(opened().advanceGenerationFloor(installed));
  }
  void writeReceipt(const std::string& version) {
    test_support::makeDirs(paths().journal + "/generation-receipts");
    // A receipt matching this generation in every member except version, written as root so the
    // ledger accepts it as its own.
    const std::string receipt =
        "{\"appId\":\"kesra\",\"closureVerified\":true,\"generationRelative\":\"" + signed_.name +
        "\",\"manifestPayloadSHA256\":\"" + signed_.hash + "\",\"namespaceId\":\"" + paths().namespaceId +
        "\",\"operationId\":\"" + std::string(test_support::kLedgerOperation) + "\",\"principalInstallationId\":\"" +
        paths().principal + "\",\"project\":\"game-orchard\",\"role\":\"content\",\"schema\":1,\"sequence\":1,"
        "\"target\":\"darwin-x64\",\"type\":\"kesra-generation-receipt\",\"version\":\"" + version + "\"}\n";
    write(paths().journal + "/generation-receipts/" + signed_.name + ".json", receipt, qm::test::kRoot, 0644);
  }

  static constexpr foundation::time::Instant kNow{1'777'636'800, 0};  // 2026-05-01
  test_support::Ed25519Signer signer_;
  test_support::GameGenerationOptions options_;
  test_support::SignedGameGeneration signed_;
  std::string installed_;
  foundation::crypto::Ed25519PublicKey key_{};
};

TEST_F(ExpiredGenerationTest, OnlyForWhatTheLedgerInstalledWhileItWasCurrent) {
  // From a folder of the account: a current admission is needed.
  const std::string download = dir() / "Users/nobody/download";
  auto elsewhere = options_;
  elsewhere.directory = download;
  ASSERT_TRUE(test_support::laySignedGeneration(tree_, signer_, elsewhere));
  // The same expired manifest laid in the account's folder is refused, because an expired
  // generation is accepted only from the ledger's own generation folder.
  EXPECT_EQ(admit(download).error().text(), "Expired Kesra legacy generation needs a current admission; original retained");
  // Its own folder, but the floor never recorded it.
  EXPECT_EQ(admit(installed_).error().text(), "Expired Kesra generation has no prior native admission");
  recordInstalled();
  // The floor knows it; the receipt must too.
  EXPECT_TRUE(admit(installed_).error().notFound());
  writeReceipt("9.9.9");
  // Version 9.9.9 in the receipt does not match the manifest's 1.0.0, so the receipt does not bind
  // this generation.
  EXPECT_EQ(admit(installed_).error().text(), "draft generation binding differs");
  writeReceipt("1.0.0");
  auto admitted = admit(installed_);
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->hash, signed_.hash);
  // Every other rule still holds: another key's signature stays refused.
  test_support::Ed25519Signer other;
  foundation::crypto::Ed25519PublicKey otherKey{};
  const auto raw = other.rawPublicKey();
  std::copy(raw.begin(), raw.end(), otherKey.begin());
  // The expired-generation path still checks the signature: another key is refused with the same
  // message as in an ordinary admission.
  EXPECT_EQ(opened()
                .admitWriterGeneration(installed_, signed_.payload, signed_.signature, "content", otherKey, kNow)
                .error()
                .text(),
            "Kesra generation signature differs");
}

}  // namespace
}  // namespace ledger_test
