/*
 * absoluteStartPath keeps an absolute start path, joins a relative one to the start directory
 * resolving . and .., and fails with one message when either input is empty; ownExecutablePath
 * yields an absolute path.
 */
#include "platform/executable_path.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ExecutablePath, MadeAbsoluteAgainstTheStartDirectory) {
  EXPECT_EQ(*absoluteStartPath("/opt/app/bin/tool", "/home/a"), "/opt/app/bin/tool");
  EXPECT_EQ(*absoluteStartPath("./tool", "/home/a"), "/home/a/tool");
  EXPECT_EQ(*absoluteStartPath("bin/../tool", "/home/a"), "/home/a/tool");
  EXPECT_EQ(absoluteStartPath("", "/home/a").error().text(), "cannot find executable path");
  EXPECT_EQ(absoluteStartPath("tool", "").error().text(), "cannot find executable path");
  auto own = ownExecutablePath();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->front(), '/');
}

}  // namespace
}  // namespace platform
