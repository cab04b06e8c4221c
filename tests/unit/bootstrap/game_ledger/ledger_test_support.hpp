#pragma once
// What the game ledger's unit tests share: a ledger laid in a temporary tree
// for an account of the host ("nobody", so its name can be looked up), a
// process observer that answers what the test says, and a crash of the code
// under test at a named fault point, in a child process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "foundation/files/files.hpp"
#include "support/file_tree.hpp"
#include "support/ledger_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ledger_test {

namespace gl = bootstrap::game_ledger;
namespace json = foundation::json;

// An account that exists on every Debian host, so "/usr/bin/id" finds it.
inline constexpr qm::test::Identity kAccount{65534, 65534};
inline constexpr qm::test::Identity kOther{1, 1};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the ledger's folders belong to root and an account";
    lay({});
  }
  // Lays the ledger again with changed options, in a fresh tree.
  void lay(test_support::LedgerOptions options) {
    dirs_.push_back(std::make_unique<test_support::TempDir>());
    options.publisher = dir() / "Applications/Quillmar Studios";
    options.home = dir() / "Users/nobody";
    options.account = kAccount;
    auto laid = test_support::layLedger(tree_, options);
    ASSERT_TRUE(laid) << laid.error().text();
    ledger_ = std::move(*laid);
  }
  const test_support::LedgerPaths& paths() const { return ledger_.paths; }
  foundation::Result<gl::KesraGameJournal> open() const {
    return gl::openKesraGameJournal(paths().publisher, paths().principal);
  }
  gl::KesraGameJournal opened() const {
    auto journal = open();
    EXPECT_TRUE(journal) << journal.error().text();
    return journal ? *journal : gl::KesraGameJournal{};
  }
  void write(const std::string& path, std::string_view bytes, qm::test::Identity owner, mode_t mode) {
    ASSERT_TRUE(tree_.file(path, bytes, owner, mode)) << path;
  }
  void writeRegistry(const json::Value& registry) {
    write(paths().registryFile(), test_support::encodeLine(registry), qm::test::kRoot, 0644);
  }

  // The tree of the last lay().
  test_support::TempDir& dir() const { return *dirs_.back(); }

  std::vector<std::unique_ptr<test_support::TempDir>> dirs_;
  test_support::HostTree tree_;
  test_support::LaidLedger ledger_;
};

// Runs `body` in a child process that is killed at the fault point `point`;
// true when it died there.
inline bool crashesAt(const std::string& point, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("QM_FAULT_POINT", point.c_str(), 1);
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Processes by id, as the test wants them seen.
class Observer {
 public:
  void live(int64_t pid, std::string principal, std::string start) {
    seen_[pid] = gl::KesraGameProcess{std::move(principal), {{"os", "darwin"}, {"start", std::move(start)}}};
  }
  void gone(int64_t pid) { seen_.erase(pid); }
  void unobservable(int64_t pid) { broken_.push_back(pid); }
  // The process asking (whatever its id, also in a forked child) is seen so.
  void self(std::string principal, std::string start) {
    self_ = gl::KesraGameProcess{std::move(principal), {{"os", "darwin"}, {"start", std::move(start)}}};
  }
  gl::KesraGameObserver function() const {
    return [this](int64_t pid) -> foundation::Result<gl::KesraGameProcess> {
      if (self_ && pid == ::getpid()) return *self_;
      for (int64_t broken : broken_) {
        if (broken == pid) return foundation::fail("Kesra process observation unavailable");
      }
      auto found = seen_.find(pid);
      if (found == seen_.end()) return foundation::fail(foundation::Error("Kesra process gone", gl::kKesraProcessGone));
      return found->second;
    };
  }

 private:
  std::map<int64_t, gl::KesraGameProcess> seen_;
  std::vector<int64_t> broken_;
  std::optional<gl::KesraGameProcess> self_;
};

inline struct stat statusOf(const std::string& path) {
  struct stat status{};
  ::lstat(path.c_str(), &status);
  return status;
}

}  // namespace ledger_test
