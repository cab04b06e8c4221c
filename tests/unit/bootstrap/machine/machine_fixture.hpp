#pragma once
// A temporary machine for the machine tests: an "Applications" folder with
// the publisher directory, a baseline laid by root, and an account home.
// The baseline's record must be root's, so these tests run as root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "bootstrap/machine/machine.hpp"
#include "support/machine_baseline.hpp"
#include "support/temp_dir.hpp"

namespace machine_test {

#define QM_REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the baseline must be owned by root; run as root"

struct MachineTree {
  test_support::TempDir dir;
  bootstrap::machine::MachineLocations locations{dir / "Applications", dir / "opt/quillmar-studios"};
  std::string home = dir / "Users/alice";

  std::string publisher() const { return locations.publisherDirectory(); }
  std::string systems() const { return locations.systemsProgramDirectory(); }
  // The options of a baseline in this tree.
  test_support::MachineBaselineOptions options() const;
  // A host whose running program is `executable`.
  bootstrap::machine::MachineHost host(const std::string& executable) const;
  // "<home>/Library/Application Support/Quillmar/Applications/<name>".
  std::string accountPlace(const std::string& name) const;
};

// A transition journal of the historical application in the given phase.
std::string historicalJournal(const std::string& phase);

}  // namespace machine_test
