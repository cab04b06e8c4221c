// The ledger's scope: opening a journal proves the anchor, the registry, the
// namespace record and the account's paths describe one account; the anchor
// is written once after a component installation and never overwritten.

#include <sys/stat.h>
#include <unistd.h>

#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

using json::Value;
using test_support::withMember;

// The registry with the account entry changed by `change`.
Value withAccount(const Value& registry, const std::function<Value(const Value&)>& change) {
  // Copies the accounts array; the first entry is taken to be the laid account.
  std::vector<Value> accounts = registry.find("accounts")->items();
  // Only the first entry is replaced; any others stay as they were.
  accounts[0] = change(accounts[0]);
  // withMember returns a new registry; the one passed in is left unchanged.
  return withMember(registry, "accounts", Value::array(std::move(accounts)));
}

// A minimal account entry with its own metadata root and principal installation id, holding only
// these three members, for the duplicate-principal row.
Value otherAccount(const std::string& root, const std::string& principal) {
  Value account = Value::object({{"metadataRoot", Value::string(root)},
                                 {"apps", Value::array({Value::string("vuro")})},
                                 {"nativeAccount", Value::object({{"principalInstallationId",
                                                                   Value::string(principal)}})}});
  return account;
}

// With the default laid tree the journal opens and reports the laid scope, paths and anchor
// digest.
TEST_F(LedgerTest, OpensTheJournalOfItsAnchor) {
  auto journal = open();
  ASSERT_TRUE(journal) << journal.error().text();
  EXPECT_EQ(journal->folder, paths().journal);
  EXPECT_EQ(journal->publisher, paths().publisher);
  EXPECT_EQ(journal->scope.osPrincipal, "uid:65534");
  EXPECT_EQ(journal->scope.personalPaths.metadataRoot, paths().metadataRoot);
  // The digest is taken over the anchor file's exact text as laid.
  EXPECT_EQ(journal->anchorSHA256, gl::kesraGameSHA(ledger_.anchorText));
}

// The namespace record binds the native identity by the SHA-256 of its six
// members, compact, in name order; the ledger opens only with that digest.
TEST_F(LedgerTest, NativeIdentityDigest) {
  // Members in name order, compact, with no spaces; this exact text is what gets hashed.
  const std::string identity =
      "{\"applicationId\":\"com.quillmar.vuro\",\"installationId\":\"quillmar-vuro-launcher\","
      "\"osPrincipal\":\"uid:65534\",\"principalInstallationId\":\"7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\","
      "\"schema\":1,\"target\":\"darwin-x64\"}";
  // The laid namespace record must carry the digest of the name-ordered identity.
  EXPECT_NE(ledger_.namespaceText.find("\"nativeAccountSHA256\":\"" + gl::kesraGameSHA(identity) + "\""),
            std::string::npos);
  EXPECT_TRUE(open());
  // The same members in the registry's order would be another digest.
  std::string space = ledger_.namespaceText;
  // 23 is the length of "\"nativeAccountSHA256\":\"", so at points at the first of the 64 hex
  // digits.
  const size_t at = space.find("\"nativeAccountSHA256\":\"") + 23;
  // json::encode of the registry's native account keeps the registry's member order, giving a
  // different digest over the same members.
  space.replace(at, 64, gl::kesraGameSHA(json::encode(ledger_.nativeAccount)));
  write(paths().namespaceFile(), space, qm::test::kRoot, 0644);
  // The anchor is rebuilt over the changed namespace text so its namespace digest still matches,
  // leaving the binding check as the one that fails.
  write(paths().anchorFile(), test_support::anchorRecord(paths(), space), qm::test::kRoot, 0644);
  EXPECT_EQ(open().error().text(), "Kesra namespace account binding differs");
}

// Each row breaks one thing; the refusals come in the order the checks run.
TEST_F(LedgerTest, ScopeRefusalsInOrder) {
  // Another user's metadata root, used by the duplicate-principal row.
  const std::string elsewhere = dir() / "Users/bob/Library/Application Support/quillmar-vuro";
  const std::string otherPrincipal = "9e8d7c6b-5a49-4837-a625-140f3e2d1c0b";
  struct Row {
    std::string name;
    std::function<void()> breakIt;
    std::string principal;
    std::string message;
  };
  // An empty principal in a row stands for the laid one; only the first row passes a different,
  // upper-case principal, which is refused as unavailable.
  const std::vector<Row> rows = {
      {"principal not a uuid", [] {}, "7C1E2D3F-4A5B-4C6D-8E7F-9A0B1C2D3E4F", "Kesra journal principal unavailable"},
      {"anchor of another target",
       [&] {
         std::string anchor = ledger_.anchorText;
         // 10 is the length of "darwin-x64"; the anchor then names another target.
         anchor.replace(anchor.find("darwin-x64"), 10, "darwin-arm64");
         write(paths().anchorFile(), anchor, qm::test::kRoot, 0644);
       },
       "", "Kesra protected journal scope differs"},
      {"anchor written by the account",
       [&] { write(paths().anchorFile(), ledger_.anchorText, kAccount, 0644); }, "",
       "owner admission requires its protected OS installer record"},
      {"registry of another writer protocol",
       [&] { writeRegistry(withMember(ledger_.registry, "writerProtocol", Value::integer(2))); }, "",
       "Kesra account registry differs"},
      {"registry not complete", [&] { writeRegistry(withMember(ledger_.registry, "complete", Value::boolean(false))); },
       "", "Kesra account registry differs"},
      {"registry with an unknown member",
       [&] { writeRegistry(withMember(ledger_.registry, "extra", Value::integer(1))); }, "",
       "Kesra account registry differs"},
      {"namespace of another metadata root",
       [&] {
         std::string space = ledger_.namespaceText;
         // 22 is the length of "\"metadataRootSHA256\":\"", so the recorded metadata root digest
         // is overwritten with a different one.
         const size_t at = space.find("\"metadataRootSHA256\":\"") + 22;
         space.replace(at, 64, std::string(64, '0'));
         write(paths().namespaceFile(), space, qm::test::kRoot, 0644);
       },
       "", "Kesra namespace differs from registered component state"},
      {"principal registered twice by two other accounts",
       [&] {
         std::vector<Value> accounts = ledger_.registry.find("accounts")->items();
         // The two other accounts go before and after the laid one, so the shared principal
         // appears in two entries that are not the laid account.
         accounts.insert(accounts.begin(), otherAccount(elsewhere, otherPrincipal));
         // The "2" suffix gives the second entry its own metadata root, so only the principal is
         // shared.
         accounts.push_back(otherAccount(elsewhere + "2", otherPrincipal));
         writeRegistry(withMember(ledger_.registry, "accounts", Value::array(std::move(accounts))));
       },
       "", "Kesra native principal is registered twice"},
      {"account registered twice",
       [&] {
         std::vector<Value> accounts = ledger_.registry.find("accounts")->items();
         // A second copy of the laid account with an empty nativeAccount, which is reported as an
         // incomplete registration rather than a duplicate.
         accounts.push_back(withMember(accounts[0], "nativeAccount", Value::object({})));
         writeRegistry(withMember(ledger_.registry, "accounts", Value::array(std::move(accounts))));
       },
       "", "Kesra personal registration is incomplete"},
      {"account without game profile",
       [&] {
         // Value() sets gameProfile to a null value instead of an object.
         writeRegistry(withAccount(ledger_.registry,
                                   [](const Value& a) { return withMember(a, "gameProfile", Value()); }));
       },
       "", "Kesra personal registration is incomplete"},
      {"account without the game",
       [&] {
         writeRegistry(withAccount(ledger_.registry, [](const Value& a) {
           // apps then holds only "vuro", without the game this installation belongs to.
           return withMember(a, "apps", Value::array({Value::string("vuro")}));
         }));
       },
       "", "Kesra account does not own this installation"},
      {"another native installation",
       [&] {
         writeRegistry(withAccount(ledger_.registry, [](const Value& a) {
           // Changes only installationId inside nativeAccount; the other identity members stay.
           return withMember(a, "nativeAccount",
                             withMember(*a.find("nativeAccount"), "installationId", Value::string("other")));
         }));
       },
       "", "Kesra OS installation identity differs"},
      {"native identity not the namespace's",
       [&] {
         writeRegistry(withAccount(ledger_.registry, [](const Value& a) {
           // osPrincipal no longer matches the one hashed into the namespace record.
           return withMember(a, "nativeAccount",
                             withMember(*a.find("nativeAccount"), "osPrincipal", Value::string("uid:1")));
         }));
       },
       "", "Kesra namespace account binding differs"},
      {"another lease file",
       [&] {
         writeRegistry(withAccount(ledger_.registry, [&](const Value& a) {
           // The lease file points at the state root instead of the account's process-leases.json.
           return withMember(a, "gameProfile",
                             withMember(*a.find("gameProfile"), "leaseFile", Value::string(paths().stateRoot)));
         }));
       },
       "", "Kesra personal paths differ from installed owner"},
      {"linked profile path",
       [&] {
         // The profile folder is moved aside and a symlink takes its place at the profile path.
         ASSERT_EQ(::rename(paths().profileDir.c_str(), (paths().stateRoot + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink("moved", paths().profileDir.c_str()), 0);
       },
       "", "Kesra personal scope contains a linked path"},
      {"state root owned by another account",
       [&] { ASSERT_EQ(::chown(paths().stateRoot.c_str(), kOther.uid, kOther.gid), 0); }, "",
       "Kesra registered OS account no longer owns the personal state"},
      {"registration changed after the anchor",
       [&] { write(paths().namespaceFile(), ledger_.namespaceText + " ", qm::test::kRoot, 0644); }, "",
       "Kesra native scope registration changed"},
  };
  // lay() runs first in each row, so breakages do not accumulate across rows.
  for (const Row& row : rows) {
    lay({});
    row.breakIt();
    auto journal = gl::openKesraGameJournal(paths().publisher, row.principal.empty() ? paths().principal : row.principal);
    ASSERT_FALSE(journal) << row.name;
    EXPECT_EQ(journal.error().text(), row.message) << row.name;
  }
}

// The components result the runtime's copy program answers after preparing
// the account's namespace.
Value preparedResult(const test_support::LedgerPaths& paths) {
  // The result closeKesraGameLedgerScope accepts: namespace prepared but not activated, profile
  // bound and unchanged; the rows below alter one member at a time.
  return Value::object(
      {{"state", Value::string("Copied")},
       {"gameStorage", Value::object({{"state", Value::string("NamespacePrepared")},
                                      {"activated", Value::boolean(false)},
                                      {"namespaceId", Value::string(paths.namespaceId)},
                                      {"principalInstallationId", Value::string(paths.principal)}})},
       {"gameProfile", Value::object({{"state", Value::string("ProfileBound")},
                                      {"profilesChanged", Value::boolean(false)}})}});
}

// A components install request for kesra on darwin-x64 whose plan names the account root as its
// source, which must match the registered component state.
bootstrap::signed_programs::ProgramInstallRequest componentsRequest(const test_support::LedgerPaths& paths) {
  bootstrap::signed_programs::ProgramInstallRequest request;
  request.kind = "components";
  request.target = "darwin-x64";
  // json::quote escapes the path so the plan stays valid JSON whatever characters the path holds.
  request.plan.text = "{\"operation\":\"install\",\"app\":\"kesra\",\"source\":" + json::quote(paths.accountRoot) + "}";
  request.accountStateRoot = paths.stateRoot;
  return request;
}

// Lays the ledger without an anchor, so closing the scope is what writes it.
class CloseScopeTest : public LedgerTest {
 protected:
  void SetUp() override {
    // Repeats the base skip instead of calling LedgerTest::SetUp, which would lay a ledger with an
    // anchor first.
    if (::geteuid() != 0) GTEST_SKIP() << "the ledger's folders belong to root and an account";
    lay({.anchor = false});
  }
};

TEST_F(CloseScopeTest, WritesTheAnchorOnceAndRecordsItsDigest) {
  Value result = preparedResult(paths());
  // The result is updated in place and gains ledgerAnchorSHA256 under gameStorage.
  ASSERT_TRUE(gl::closeKesraGameLedgerScope(paths().publisher, result, componentsRequest(paths())));
  // Written out by hand from the anchor's rules.
  const std::string expected =
      "{\"osPrincipal\":\"uid:65534\",\"schema\":1,\"type\":\"kesra-game-ledger-anchor\",\"appId\":\"kesra\","
      "\"project\":\"game-orchard\",\"target\":\"darwin-x64\",\"namespaceId\":\"3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819\","
      "\"principalInstallationId\":\"7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\",\"namespaceSHA256\":\"" +
      gl::kesraGameSHA(ledger_.namespaceText) +
      "\",\"personalPaths\":{\"schema\":1,\"contract\":\"kesra-native-personal-paths-v1\",\"stateRoot\":\"" +
      paths().stateRoot + "\",\"profileDir\":\"" + paths().stateRoot + "/profiles/kesra\",\"metadataRoot\":\"" +
      paths().stateRoot + "/profiles/kesra/userData/library/game-orchard\",\"leaseFile\":\"" + paths().accountRoot +
      "/process-leases.json\"}}\n";
  // A byte comparison: members follow the anchor's own order, not name order, and the record ends
  // in a newline.
  EXPECT_EQ(test_support::readFile(paths().anchorFile()), expected);
  const struct stat written = statusOf(paths().anchorFile());
  EXPECT_EQ(written.st_uid, 0u);
  // Root owns the anchor and only root may write it; others may read.
  EXPECT_EQ(written.st_mode & 07777, 0644u);
  // The recorded digest covers the whole anchor text, trailing newline included.
  EXPECT_EQ(result.find("gameStorage")->find("ledgerAnchorSHA256")->text(), gl::kesraGameSHA(expected));
  // Exactly these two names are in the journal, so closing left no other file beside them.
  EXPECT_EQ(*foundation::files::listNames(paths().journal),
            (std::vector<std::string>{"ledger-anchor.json", "namespace.json"}));
  EXPECT_TRUE(open());

  // Again: the same anchor is confirmed and kept as it is.
  Value again = preparedResult(paths());
  // Closing again with a fresh result must confirm the anchor already there.
  ASSERT_TRUE(gl::closeKesraGameLedgerScope(paths().publisher, again, componentsRequest(paths())));
  // An unchanged inode shows the anchor was kept, not rewritten.
  EXPECT_EQ(statusOf(paths().anchorFile()).st_ino, written.st_ino);
  EXPECT_EQ(again.find("gameStorage")->find("ledgerAnchorSHA256")->text(), gl::kesraGameSHA(expected));
}

TEST_F(CloseScopeTest, AnExistingAnchorOfAnotherScopeIsRetained) {
  std::string other = ledger_.anchorText;
  // 9 is the length of "uid:65534"; the anchor now names another principal.
  other.replace(other.find("uid:65534"), 9, "uid:65533");
  write(paths().anchorFile(), other, qm::test::kRoot, 0644);
  Value result = preparedResult(paths());
  auto closed = gl::closeKesraGameLedgerScope(paths().publisher, result, componentsRequest(paths()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Existing Kesra ledger scope differs; retained");
  EXPECT_EQ(test_support::readFile(paths().anchorFile()), other);
  // When the existing anchor is refused, no digest is added to the result.
  EXPECT_EQ(result.find("gameStorage")->find("ledgerAnchorSHA256"), nullptr);
}

// Each row either succeeds without writing an anchor (empty message) or fails with its message; in
// no row does an anchor file appear.
TEST_F(CloseScopeTest, ResultsAndRequestsThatWriteNoAnchor) {
  struct Row {
    std::string name;
    std::function<void(Value&, bootstrap::signed_programs::ProgramInstallRequest&)> change;
    std::string message;  // empty: succeeds without an anchor
  };
  // Another app, a missing state root or a pending adoption are passed over without error;
  // malformed or unconfirmed results fail.
  const std::vector<Row> rows = {
      {"another application", [](Value&, auto& r) { r.plan.text = "{\"app\":\"vuro\"}"; }, ""},
      {"no account state root", [](Value&, auto& r) { r.accountStateRoot.clear(); }, ""},
      {"plan not an object", [](Value&, auto& r) { r.plan.text = "[1]"; }, "Kesra copy context unavailable"},
      {"awaiting adoption",
       [](Value& v, auto&) {
         v = withMember(v, "gameStorage", withMember(*v.find("gameStorage"), "state",
                                                     Value::string("RequiresAccountAdoption")));
       },
       ""},
      {"activation not stated",
       [](Value& v, auto&) {
         // Value() leaves activated without a boolean, which is refused in the same way as
         // activated true.
         v = withMember(v, "gameStorage", withMember(*v.find("gameStorage"), "activated", Value()));
       },
       "Kesra namespace preparation unconfirmed"},
      {"already activated",
       [](Value& v, auto&) {
         v = withMember(v, "gameStorage", withMember(*v.find("gameStorage"), "activated", Value::boolean(true)));
       },
       "Kesra namespace preparation unconfirmed"},
      {"profiles changed",
       [](Value& v, auto&) {
         v = withMember(v, "gameProfile", withMember(*v.find("gameProfile"), "profilesChanged", Value::boolean(true)));
       },
       "Kesra personal context unconfirmed"},
      {"namespace not a uuid",
       [](Value& v, auto&) {
         v = withMember(v, "gameStorage", withMember(*v.find("gameStorage"), "namespaceId", Value::string("x")));
       },
       "Kesra namespace identity unavailable"},
      {"another source folder",
       [&](Value&, auto& r) { r.plan.text = "{\"app\":\"kesra\",\"source\":\"/elsewhere\"}"; },
       "Kesra namespace differs from registered component state"},
  };
  for (const Row& row : rows) {
    Value result = preparedResult(paths());
    auto request = componentsRequest(paths());
    row.change(result, request);
    auto closed = gl::closeKesraGameLedgerScope(paths().publisher, result, request);
    if (row.message.empty()) {
      EXPECT_TRUE(closed) << row.name << ": " << closed.error().text();
    } else {
      ASSERT_FALSE(closed) << row.name;
      EXPECT_EQ(closed.error().text(), row.message) << row.name;
    }
    EXPECT_FALSE(test_support::exists(paths().anchorFile())) << row.name;
  }
}

// Only "uid:" followed by a canonical decimal number is accepted; empty digits, leading zeros,
// signs, spaces, 32-bit overflow and other prefixes are refused.
TEST(KesraGameMacUser, CanonicalPrincipalsOnly) {
  EXPECT_EQ(*gl::kesraGameMacUser("uid:0"), "root");
  // 4294967296 is 2^32, one past the largest 32-bit uid.
  for (std::string_view principal : {"uid:", "uid:00", "uid:01", "uid:-1", "uid:4294967296", "501", "uid: 1", "gid:0"}) {
    auto user = gl::kesraGameMacUser(principal);
    ASSERT_FALSE(user) << principal;
    EXPECT_EQ(user.error().text(), "Kesra Mac principal differs") << principal;
  }
  // A number no account has.
  EXPECT_EQ(gl::kesraGameMacUser("uid:4294967294").error().text(), "Kesra Mac account lookup unavailable");
}

TEST_F(LedgerTest, DirectoryEntriesAreBounded) {
  const std::string folder = dir() / "history";
  test_support::makeDirs(folder);
  // 4097 empty files, one more than the first limit.
  for (int i = 0; i < 4097; ++i) test_support::writeFile(folder + "/" + std::to_string(i), "");
  // With 4097 entries a limit of 4096 is refused while a limit of 4097 succeeds, so a count equal
  // to the limit is allowed.
  auto over = gl::kesraGameDirectoryEntries(folder, 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Kesra operation history exceeds bounded lookup; retained");
  auto within = gl::kesraGameDirectoryEntries(folder, 4097);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), 4097u);
  // A missing folder yields not-found rather than the bound message.
  EXPECT_TRUE(gl::kesraGameDirectoryEntries(dir() / "missing", 4).error().notFound());
  ASSERT_EQ(::symlink(folder.c_str(), (dir() / "linked").c_str()), 0);
  // A symlink to a folder is refused even with a limit well above its entry count.
  EXPECT_EQ(gl::kesraGameDirectoryEntries(dir() / "linked", 5000).error().text(), "linked installer directory refused");
}

}  // namespace
}  // namespace ledger_test
