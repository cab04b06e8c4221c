// The removal of the machine baseline with a stand-in for the trash program
// that records its argument vector: the exact vector for a bundle path with
// characters a shell or a script would read, the wrapped failure with the
// bundle kept, and the removal lease.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../machine/machine_fixture.hpp"
#include "bootstrap/native_package/native_package.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::native_package {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;

template <class T>
std::string errorText(const T& result) {
  return result ? std::string("ok") : result.error().text();
}

// A machine whose publisher directory lies below a folder named with a
// double quote, a backslash and a line feed, and a trash program that
// records its arguments (NUL-terminated) and then does what its mode file
// says: "move" takes the bundle away, "fail" prints a line and ends with 1.
struct UninstallMachine {
  test_support::TempDir dir;
  std::string applications = dir / "Appli\"ca\\ti\nons";
  machine::MachineLocations locations{applications, dir / "opt"};
  test_support::MachineBaselineFixture baseline;
  std::string trashed = dir / "trashed";
  std::string log = dir / "trash.log";
  std::string mode = dir / "trash.mode";
  UninstallHost host;

  UninstallMachine() {
    test_support::MachineBaselineOptions options;
    options.applications = applications;
    test_support::HostTree files;
    auto laid = test_support::layMachineBaseline(files, options);
    EXPECT_TRUE(laid) << errorText(laid);
    if (laid) baseline = *laid;
    const std::string program = dir / "fake-trash";
    test_support::writeFile(program,
                            "#!/bin/sh\n"
                            "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" + log + "'\n"
                            "case $(cat '" + mode + "') in\n"
                            "  move) mv -- \"$3\" '" + trashed + "' ;;\n"
                            "  *) echo 'the item could not be moved'; exit 1 ;;\n"
                            "esac\n",
                            0755);
    test_support::writeFile(mode, "move");
    host.locations = locations;
    host.trash.program = program;
  }

  std::vector<std::string> arguments() const {
    std::vector<std::string> words;
    if (!test_support::exists(log)) return words;
    const std::string bytes = readFile(log);
    for (size_t start = 0; start < bytes.size();) {
      const size_t end = bytes.find('\0', start);
      words.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    return words;
  }
};

TEST(MachineUninstall, TheBundleGoesToTheTrashAsOneArgument) {
  QM_REQUIRE_ROOT();
  UninstallMachine m;
  ASSERT_EQ(errorText(openMachineUninstaller(m.host, m.baseline.machineRoot)), "ok");
  EXPECT_EQ(m.arguments(),
            (std::vector<std::string>{m.host.trash.program, "trash", "--", m.baseline.bundleDirectory}));
  EXPECT_FALSE(fs::exists(m.baseline.bundleDirectory));
  EXPECT_TRUE(fs::exists(m.trashed + "/Contents/Resources/Program/machine-installation.json"));
}

TEST(MachineUninstall, AFailedMoveIsWrappedAndKeepsTheBundle) {
  QM_REQUIRE_ROOT();
  UninstallMachine m;
  test_support::writeFile(m.mode, "fail");
  auto removed = openMachineUninstaller(m.host, m.baseline.machineRoot);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "native Mac removal: the item could not be moved: exit status 1");
  EXPECT_TRUE(fs::exists(m.baseline.machineRoot + "/machine-installation.json"));
}

TEST(MachineUninstall, ARunningApplicationHoldsTheRemovalOff) {
  QM_REQUIRE_ROOT();
  UninstallMachine m;
  ASSERT_TRUE(machine::preparePublisherLifecycleFence(m.locations.publisherDirectory()));
  test_support::makeDirs(m.locations.systemsProgramDirectory());
  ASSERT_TRUE(shared_launchers::prepareSharedOwnerUsageFile(m.locations.systemsProgramDirectory()));
  {
    auto running = machine::lockFenceAndLifetime(m.locations, true, platform::LockMode::shared);
    ASSERT_TRUE(running) << errorText(running);
    EXPECT_EQ(errorText(openMachineUninstaller(m.host, m.baseline.machineRoot)),
              "shared programme lifetime is occupied");
    EXPECT_TRUE(m.arguments().empty()) << "the trash ran";
  }
  // An unfinished package operation holds it off too.
  test_support::writeFile(m.locations.publisherDirectory() + "/program-package-operation.json", "{}", 0600);
  EXPECT_EQ(errorText(openMachineUninstaller(m.host, m.baseline.machineRoot)),
            "native package operation unfinished; finish or retry the installer");
  EXPECT_TRUE(m.arguments().empty()) << "the trash ran";
  ASSERT_EQ(::unlink((m.locations.publisherDirectory() + "/program-package-operation.json").c_str()), 0);
  EXPECT_EQ(errorText(openMachineUninstaller(m.host, m.baseline.machineRoot)), "ok");
}

}  // namespace
}  // namespace bootstrap::native_package
