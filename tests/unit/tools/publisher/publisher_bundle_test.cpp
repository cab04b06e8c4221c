// The publisher tool's bundle command, run as a program.

#include <unistd.h>

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "publisher_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;
using test_support::writeFile;

using publisher_run::Ran;

// "quillmar-publish bundle <arguments...>".
Ran publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "bundle");
  return publisher_run::publish(arguments);
}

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
