/*
 * Tests defaultInstallationRoot(executable, publisher) on real folders. An executable at
 * .app/Contents/MacOS inside the publisher directory gets the bundle's Contents/Resources/Program
 * folder once a regular machine-installation.json exists there; otherwise the answer is the
 * executable's own folder. The cases cover a missing record, a bundle outside the publisher
 * directory, a record that is a symbolic link, and paths not shaped as .app/Contents/MacOS.
 */
#include "bootstrap/machine/machine.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace bootstrap::machine {
namespace {

using test_support::TempDir;

TEST(DefaultInstallationRoot, MachineRootOnlyForBundlesInThePublisherDirectory) {
  TempDir dir;
  const std::string publisher = dir / "Applications/Quillmar Studios";
  const std::string other = publisher + "/Other.app";
  test_support::makeDirs(other + "/Contents/MacOS");
  test_support::makeDirs(other + "/Contents/Resources/Program");
  const std::string executable = other + "/Contents/MacOS/Quillmar";

  // There is no record yet, so the answer is the executable's folder.
  EXPECT_EQ(defaultInstallationRoot(executable, publisher), other + "/Contents/MacOS");
  test_support::writeFile(other + "/Contents/Resources/Program/machine-installation.json", "{}");
  EXPECT_EQ(defaultInstallationRoot(executable, publisher), other + "/Contents/Resources/Program");

  // The same bundle outside the publisher directory always gets its own folder.
  const std::string outside = dir / "elsewhere/Other.app";
  test_support::makeDirs(outside + "/Contents/MacOS");
  test_support::makeDirs(outside + "/Contents/Resources/Program");
  test_support::writeFile(outside + "/Contents/Resources/Program/machine-installation.json", "{}");
  // The publisher argument names a different folder, so the record inside this bundle is ignored.
  EXPECT_EQ(defaultInstallationRoot(outside + "/Contents/MacOS/Quillmar", dir / "elsewhere-not"),
            outside + "/Contents/MacOS");
}

TEST(DefaultInstallationRoot, RecordMustBeARegularFileNotALink) {
  TempDir dir;
  const std::string publisher = dir / "pub";
  const std::string bundle = publisher + "/Quillmar Systems.app";
  test_support::makeDirs(bundle + "/Contents/MacOS");
  test_support::makeDirs(bundle + "/Contents/Resources/Program");
  test_support::writeFile(dir / "record.json", "{}");
  // The record exists only as a link to a regular file, and that is not enough.
  ASSERT_EQ(::symlink((dir / "record.json").c_str(),
                      (bundle + "/Contents/Resources/Program/machine-installation.json").c_str()),
            0);
  EXPECT_EQ(defaultInstallationRoot(bundle + "/Contents/MacOS/Quillmar", publisher), bundle + "/Contents/MacOS");
  // Not a ".app" folder, not "Contents", not "MacOS": the executable's folder.
  EXPECT_EQ(defaultInstallationRoot("/opt/app/quillmar-bootstrap", publisher), "/opt/app");
  EXPECT_EQ(defaultInstallationRoot(publisher + "/Plain/Contents/MacOS/Quillmar", publisher),
            publisher + "/Plain/Contents/MacOS");
  EXPECT_EQ(defaultInstallationRoot(bundle + "/Other/MacOS/Quillmar", publisher), bundle + "/Other/MacOS");
}

}  // namespace
}  // namespace bootstrap::machine
