// Index members, account ids, the worker output buffer, the request header,
// and the no-links test and bounded reader on plain trees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::signed_programs {
namespace {

// Every entry gets the same 64-character digest and false as its last field, so the rows below
// differ only in path and size. Those two fields alone decide what programCatalogueMembers returns
// here.
ProgramManifest manifestOf(std::vector<std::pair<std::string, int64_t>> members) {
  ProgramManifest manifest;
  for (auto& [path, size] : members) manifest.files.push_back({path, std::string(64, 'a'), size, false});
  return manifest;
}

// Turns either outcome into one comparable string: the error text on failure, otherwise the member
// paths in returned order joined by single spaces. For example, members x/a and x/b give "x/a
// x/b".
std::string paths(const Result<std::vector<ProgramMember>>& members) {
  if (!members) return members.error().text();
  std::string joined;
  for (const auto& member : members.value()) joined += (joined.empty() ? "" : " ") + member.path;
  return joined;
}

// The rows pin down several rules. A match needs the exact path, either at the top or under one
// folder prefix; "xpackaging/..." is not a match. The migration index must sit in the installer
// index's folder. Sizes must be above zero and at most 32 MiB, so kMiB32 passes and kMiB32 + 1
// fails. Two matches are ambiguous. Migration entries are ignored entirely unless withMigration is
// set, and the installer index is returned first even when the manifest lists it second.
TEST(ProgramCatalogueMembers, FindsTheIndexesOfAComponentManifest) {
  constexpr int64_t kMiB32 = 32 * 1024 * 1024;
  const std::string index = "packaging/vuro/managed-library.json";
  const std::string migration = "packaging/vuro/migration-library.json";
  const struct {
    const char* name;
    bool withMigration;
    ProgramManifest manifest;
    std::string expected;
  } rows[] = {
      {"installer index at the top", false, manifestOf({{"a", 1}, {index, 1}}), index},
      {"in a folder, with migration", true, manifestOf({{"x/" + migration, kMiB32}, {"x/" + index, 5}}),
       "x/" + index + " x/" + migration},
      {"migration not asked for is ignored", false, manifestOf({{index, 5}, {migration, 0}, {migration, 1}}), index},
      {"migration asked for but absent", true, manifestOf({{index, 5}}), index},
      {"a name that only ends like an index", false, manifestOf({{"xpackaging/vuro/managed-library.json", 1}}),
       "installer index unavailable"},
      {"two installer indexes", false, manifestOf({{index, 1}, {"y/" + index, 1}}), "ambiguous installer index"},
      {"two migration indexes", true, manifestOf({{migration, 1}, {index, 1}, {"y/" + migration, 1}}),
       "ambiguous migration index"},
      {"no installer index", true, manifestOf({{migration, 1}}), "installer index unavailable"},
      {"an empty installer index", false, manifestOf({{index, 0}}), "installer index unavailable"},
      {"an installer index above 32 MiB", false, manifestOf({{index, kMiB32 + 1}}), "installer index unavailable"},
      {"an empty migration index", true, manifestOf({{index, 1}, {migration, 0}}), "migration index unavailable"},
      {"a migration index in another folder", true, manifestOf({{index, 1}, {"y/" + migration, 1}}),
       "migration index unavailable"},
  };
  // The row name is streamed into the failure message so a mismatch names its row.
  for (const auto& row : rows) {
    EXPECT_EQ(paths(programCatalogueMembers(row.withMigration, row.manifest)), row.expected) << row.name;
  }
}

// The buffer is filled to exactly kMaxProgramOutput bytes, one byte short plus "b". The third
// write is then refused and nothing of it is stored. Reading 2 bytes frees room for exactly 2 more
// ("cd"), after which "e" is refused again, so the cap counts unread bytes rather than everything
// written.
TEST(ProgramOutput, HoldsAtMost64KiBUnread) {
  ProgramOutput output;
  ASSERT_TRUE(output.write(std::string(kMaxProgramOutput - 1, 'a')));
  ASSERT_TRUE(output.write("b"));
  auto over = output.write("c");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "oversized installer receipt");
  EXPECT_EQ(output.size(), kMaxProgramOutput);
  EXPECT_EQ(output.read(2), "aa");
  ASSERT_TRUE(output.write("cd"));
  EXPECT_FALSE(output.write("e"));
  // The tail of the unread bytes shows that order survives the partial read: the last "b" is
  // followed by "cd".
  EXPECT_EQ(output.unread().substr(output.size() - 3), "bcd");
}

// The id is the SHA-256 hex of the cleaned path: doubled slashes, "." parts and the trailing slash
// are removed before hashing, which yields 64 characters. Path comparison also resolves ".." but
// stays case-sensitive.
TEST(SharedOwnerAccount, IdsAndPathsCompareCleaned) {
  const std::string id = sharedOwnerAccountID("/Users/alice//Library/./Quillmar/");
  EXPECT_EQ(id, foundation::crypto::sha256Hex("/Users/alice/Library/Quillmar"));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(sameOwnerPath("/a/b/../c/", "/a//c"));
  EXPECT_FALSE(sameOwnerPath("/a/c", "/a/C"));
}

// The test starts from one accepted header, and each row changes a single field that alone must
// make it rejected. The rows show that the schema must be 1, the token must be 32 lowercase
// characters, there may be at most two authorities, and plan text must be present.
TEST(ProgramInstallRequest, HeaderRules) {
  ProgramInstallRequest good;
  good.schema = 1;
  good.kind = "components";
  good.project = "vuro";
  good.target = "darwin-x64";
  good.token = std::string(32, 'f');
  good.plan.text = "{}";
  EXPECT_TRUE(wellFormedRequestHeader(good));
  const struct {
    const char* name;
    std::function<void(ProgramInstallRequest&)> change;
  } rows[] = {
      {"schema 2", [](auto& r) { r.schema = 2; }},
      {"unknown kind", [](auto& r) { r.kind = "everything"; }},
      {"another project", [](auto& r) { r.project = "kesra"; }},
      {"the bundle target", [](auto& r) { r.target = "darwin-amd64"; }},
      {"upper-case token", [](auto& r) { r.token = std::string(32, 'F'); }},
      {"short token", [](auto& r) { r.token = std::string(31, 'f'); }},
      {"three authorities", [](auto& r) { r.authorities.resize(3); }},
      {"no plan", [](auto& r) { r.plan.text.clear(); }},
  };
  // Each row edits a fresh copy of good, so one row's change never carries into the next.
  for (const auto& row : rows) {
    ProgramInstallRequest request = good;
    row.change(request);
    EXPECT_FALSE(wellFormedRequestHeader(request)) << row.name;
  }
  // Two authorities are still accepted, which places the bound between two and three.
  good.authorities.resize(2);
  EXPECT_TRUE(wellFormedRequestHeader(good));
  // Read back with the reading rules: a null plan is no plan.
  ProgramInstallRequest decoded;
  ASSERT_TRUE(foundation::json::decode(
      R"({"schema":1,"kind":"owner","project":"vuro","target":"darwin-x64","token":")" + std::string(32, 'a') +
          R"(","runtime":{"envelope":{"payload":"","signature":""},"source":"/x"},"authorities":[],"plan":null})",
      decoded));
  EXPECT_FALSE(wellFormedRequestHeader(decoded));
}

// An existing path, a trailing slash, "." and ".." parts, and a missing tail below a real folder
// all pass. A link anywhere on the path is refused, whether it is the last element or has existing
// or missing parts below it. Relative and empty paths are refused before any link check.
TEST(ProgramNoLinks, RefusesAnyLinkOnThePath) {
  test_support::TempDir dir;
  test_support::makeDirs(dir / "real/inner");
  // The link target "real" is relative, so it resolves inside the temporary folder.
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  const struct {
    std::string path;
    std::string expected;
  } rows[] = {
      {dir / "real/inner", ""},
      {dir / "real/inner/", ""},
      {dir / "real/missing/deeper", ""},
      {dir / "real/./inner/../inner", ""},
      {dir / "link", "linked installer directory refused"},
      {dir / "link/inner", "linked installer directory refused"},
      {dir / "link/missing", "linked installer directory refused"},
      {"relative/path", "absolute program directory required"},
      {"", "absolute program directory required"},
  };
  for (const auto& row : rows) {
    auto status = programNoLinks(row.path);
    EXPECT_EQ(status ? std::string() : status.error().text(), row.expected) << row.path;
  }
  // A regular file used as a folder fails with ENOTDIR, reported as a system error number rather
  // than a fixed text.
  test_support::writeFile(dir / "file", "x");
  auto status = programNoLinks(dir / "file/below");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().systemNumber(), ENOTDIR);
}

// Success needs a regular file of at least one byte and no more than the limit, read whole: ten
// bytes pass at limit 10 and fail at limit 9. An empty file, a folder, a link to a regular file
// and a FIFO all share one text, while a missing file is reported as notFound instead.
TEST(ProgramRead, ReadsWholeBoundedRegularFiles) {
  test_support::TempDir dir;
  test_support::writeFile(dir / "ten", "0123456789");
  test_support::writeFile(dir / "empty", "");
  test_support::makeDirs(dir / "folder");
  ASSERT_EQ(::symlink("ten", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(programRead(dir / "ten", 10).value(), "0123456789");
  const struct {
    const char* name;
    size_t limit;
    const char* expected;
  } rows[] = {
      {"ten", 9, "invalid installer record"},     {"empty", 10, "invalid installer record"},
      {"folder", 10, "invalid installer record"}, {"link", 10, "invalid installer record"},
      {"fifo", 10, "invalid installer record"},
  };
  for (const auto& row : rows) {
    auto read = programRead(dir / row.name, row.limit);
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error().text(), row.expected) << row.name;
  }
  auto missing = programRead(dir / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
}

}  // namespace
}  // namespace bootstrap::signed_programs
