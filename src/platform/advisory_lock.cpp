// Whole-file advisory locks stand in for the macOS ones with flock(2), which
// also locks per open file (never fcntl locks, which belong to the process
// and vanish when any descriptor of the file is closed).

#include "platform/advisory_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace platform {

AdvisoryLock& AdvisoryLock::operator=(AdvisoryLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

foundation::Result<std::optional<AdvisoryLock>> AdvisoryLock::tryTake(foundation::files::Fd file, LockMode mode) {
  const int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(file.get(), operation) == 0) return std::optional<AdvisoryLock>(AdvisoryLock(std::move(file)));
    if (errno == EWOULDBLOCK) return std::optional<AdvisoryLock>();
    if (errno != EINTR) return foundation::failErrno("lock");
  }
}

void AdvisoryLock::release() {
  if (!file_) return;
  // Closing the last descriptor of the open file releases the lock too; the
  // explicit unlock makes the release independent of copies a child might
  // still hold.
  ::flock(file_.get(), LOCK_UN);
  (void)file_.close("lock");
}

HeldLocks& HeldLocks::operator=(HeldLocks&& other) noexcept {
  if (this != &other) {
    release();
    locks_ = std::move(other.locks_);
    other.locks_.clear();
  }
  return *this;
}

void HeldLocks::add(HeldLocks later) {
  for (AdvisoryLock& lock : later.locks_) locks_.push_back(std::move(lock));
  later.locks_.clear();
}

void HeldLocks::release() {
  while (!locks_.empty()) {
    locks_.back().release();
    locks_.pop_back();
  }
}

}  // namespace platform
