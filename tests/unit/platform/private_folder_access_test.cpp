// The private folder access on a real folder. Setting an ACL on a folder of
// another owner needs root; elsewhere the tests skip.

#include "platform/private_folder_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace platform {
namespace {

namespace files = foundation::files;

constexpr uid_t kAccount = 501;

class PrivateFolderAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
    auto opened = files::Folder::openExact(path());
    ASSERT_TRUE(opened) << opened.error().text();
    folder_.emplace(std::move(*opened));
    auto granted = grantPrivateFolderAccess(*folder_, kAccount);
    if (!granted && granted.error().systemNumber() == EOPNOTSUPP) GTEST_SKIP() << "no ACLs on this file system";
    ASSERT_TRUE(granted) << granted.error().text();
  }
  std::string path() const { return dir_.path() + "/private"; }
  foundation::Result<PrivateFolderAccess> observed(uid_t account = kAccount) const { return privateFolderAccess(*folder_, account); }
  mode_t mode() const {
    struct stat status{};
    ::stat(path().c_str(), &status);
    return status.st_mode & 07777;
  }

  test_support::TempDir dir_;
  std::optional<files::Folder> folder_;
};

TEST_F(PrivateFolderAccessTest, GrantedAccessIsExactAndShowsItsMaskInTheGroupBits) {
  EXPECT_EQ(mode(), 0750u);
  EXPECT_EQ(*observed(), PrivateFolderAccess::exact);
  // Granting again gives the same access.
  ASSERT_TRUE(grantPrivateFolderAccess(*folder_, kAccount));
  EXPECT_EQ(*observed(), PrivateFolderAccess::exact);
  // Another account is not the one the access names.
  EXPECT_EQ(*observed(502), PrivateFolderAccess::entriesDiffer);
}

TEST_F(PrivateFolderAccessTest, EveryDeviationIsFound) {
  // Mode bits the private form never has.
  ASSERT_EQ(::chmod(path().c_str(), 0755), 0);
  EXPECT_EQ(*observed(), PrivateFolderAccess::modeDiffers);
  ASSERT_EQ(::chmod(path().c_str(), 01750), 0);
  EXPECT_EQ(*observed(), PrivateFolderAccess::modeDiffers);
  // A plain 0700 folder has no entry for the account.
  ASSERT_EQ(::removexattr(path().c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0700), 0);
  EXPECT_EQ(*observed(), PrivateFolderAccess::entriesDiffer);
  // The exact access plus a default ACL that new entries would inherit.
  ASSERT_TRUE(grantPrivateFolderAccess(*folder_, kAccount));
  const ssize_t size = ::getxattr(path().c_str(), "system.posix_acl_access", nullptr, 0);
  ASSERT_GT(size, 0);
  std::string acl(static_cast<size_t>(size), '\0');
  ASSERT_GT(::getxattr(path().c_str(), "system.posix_acl_access", acl.data(), acl.size()), 0);
  ASSERT_EQ(::setxattr(path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  EXPECT_EQ(*observed(), PrivateFolderAccess::entriesDiffer);
  // Granting drops the default ACL again.
  ASSERT_TRUE(grantPrivateFolderAccess(*folder_, kAccount));
  EXPECT_EQ(*observed(), PrivateFolderAccess::exact);
  // The account's entry with write permission (mask rwx): the group bits show it.
  std::string writable = acl;
  writable[4 + 8 + 2] = 07;   // the named user's permissions
  writable[4 + 24 + 2] = 07;  // the mask's permissions
  ASSERT_EQ(::setxattr(path().c_str(), "system.posix_acl_access", writable.data(), writable.size(), 0), 0);
  EXPECT_EQ(*observed(), PrivateFolderAccess::modeDiffers);
}

}  // namespace
}  // namespace platform
