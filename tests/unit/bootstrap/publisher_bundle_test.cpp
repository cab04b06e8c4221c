// The publisher tool's bundle command, run as a program.

#include <unistd.h>

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/process/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;
using test_support::writeFile;
namespace process = foundation::process;

// The tool is run from the build tree, so these tests exercise the built program end to end rather
// than linking its code.
const std::string kPublish = std::string(QM_BUILD_DIR) + "/tools/quillmar-publish";

// Outcome of one run; code stays -1 when the process did not exit normally or could not be
// started.
struct Ran {
  int code = -1;
  std::string output;
  std::string error;
};

// Runs "quillmar-publish bundle" with the given arguments appended, capturing both streams under a
// 30 second limit; a failed start is recorded as a test failure and yields a default Ran.
Ran publish(std::vector<std::string> arguments) {
  process::RunOptions options;
  options.spawn.program = kPublish;
  options.spawn.arguments = {kPublish, "bundle"};
  options.spawn.arguments.insert(options.spawn.arguments.end(), arguments.begin(), arguments.end());
  options.captureOutput = true;
  options.captureError = true;
  options.timeLimit = std::chrono::seconds(30);
  auto result = process::run(options);
  EXPECT_TRUE(result);
  if (!result) return {};
  return {result->status.exited ? result->status.code : -1, result->output, result->errorOutput};
}

// Builds a tree with an executable entry, a read-only library and a relative link Versions/Current
// to "1"; a successful run writes quillmar-bundle.json inside the tree and prints that file's
// digest followed by a newline.
TEST(PublisherBundle, DescribesTheTreeAndPrintsTheGenerationName) {
  TempDir dir;
  test_support::makeDirs(dir / "b/Contents/MacOS");
  test_support::makeDirs(dir / "b/Contents/Frameworks/A/Versions/1");
  writeFile(dir / "b/Contents/MacOS/Quillmar", "#!/bin/sh\n", 0750);
  writeFile(dir / "b/Contents/Frameworks/A/Versions/1/lib", "library", 0444);
  ASSERT_EQ(::symlink("1", (dir / "b/Contents/Frameworks/A/Versions/Current").c_str()), 0);

  Ran ran = publish({dir / "b", "--version", "3.1.4", "--entry", "Contents/MacOS/Quillmar"});
  ASSERT_EQ(ran.code, 0) << ran.error;
  auto digest = bootstrap::records::digest(dir / "b/quillmar-bundle.json");
  ASSERT_TRUE(digest);
  EXPECT_EQ(ran.output, *digest + "\n");
  bootstrap::bundles::Bundle bundle;
  ASSERT_TRUE(bootstrap::records::readJSON(dir / "b/quillmar-bundle.json", bundle));
  EXPECT_EQ(bundle.version, "3.1.4");
  // Three members, not four, because the descriptor itself is not listed. Entries come in path
  // order, so the library sorts before the Current link and both sort before Contents/MacOS. Size
  // 7 is the length of "library".
  ASSERT_EQ(bundle.files.size(), 3u);
  EXPECT_EQ(bundle.files[0].path, "Contents/Frameworks/A/Versions/1/lib");
  EXPECT_EQ(bundle.files[0].size, 7);
  EXPECT_EQ(bundle.files[0].mode, 0444u);
  EXPECT_EQ(bundle.files[1].link, "1");
  EXPECT_EQ(bundle.files[2].mode, 0750u);
  EXPECT_TRUE(bootstrap::bundles::verifyBundle(dir / "b", bundle));

  // Publishing again describes the same tree: the same generation name.
  EXPECT_EQ(publish({"--version", "3.1.4", "--entry", "Contents/MacOS/Quillmar", dir / "b"}).output, ran.output);
}

// An entry without execute bits is refused with exit code 1 and no descriptor is written. Once the
// entry is executable, a link to an absolute path outside the tree is the remaining reason to
// refuse. Omitting --version gives exit code 2 instead.
TEST(PublisherBundle, RefusesWhatTheInstallationWouldRefuse) {
  TempDir dir;
  test_support::makeDirs(dir / "b/Contents/MacOS");
  writeFile(dir / "b/Contents/MacOS/Quillmar", "not executable", 0644);
  Ran ran = publish({dir / "b", "--version", "1", "--entry", "Contents/MacOS/Quillmar"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.error, "quillmar-publish bundle: bundle entry missing\n");
  EXPECT_FALSE(test_support::exists(dir / "b/quillmar-bundle.json"));
  ASSERT_EQ(::symlink("/etc/passwd", (dir / "b/Contents/outside").c_str()), 0);
  ::chmod((dir / "b/Contents/MacOS/Quillmar").c_str(), 0755);
  ran = publish({dir / "b", "--version", "1", "--entry", "Contents/MacOS/Quillmar"});
  EXPECT_EQ(ran.error, "quillmar-publish bundle: external framework link\n");
  EXPECT_EQ(publish({dir / "b", "--entry", "Contents/MacOS/Quillmar"}).code, 2);
}

}  // namespace
