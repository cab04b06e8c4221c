// The daemon keeps its own copy of its locations so that it links nothing of
// the rest of the system; this keeps the copy equal to the system's table.

#include <gtest/gtest.h>

#include "platform/locations.hpp"
#include "updater_daemon/updater_locations.hpp"

namespace updater_daemon {
namespace {

TEST(UpdaterLocations, AgreeWithTheSystemsTable) {
  EXPECT_EQ(std::string_view(locations::kSocketPath), platform::locations::kUpdaterSocket);
  EXPECT_EQ(std::string_view(locations::kSocketName), platform::locations::kUpdaterSocketName);
  EXPECT_EQ(std::string_view(locations::kEnrollmentPath), platform::locations::kUpdaterEnrollment);
  EXPECT_EQ(std::string_view(locations::kBrokerPath), platform::locations::kBrokerProgram);
}

}  // namespace
}  // namespace updater_daemon
