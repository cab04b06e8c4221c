#pragma once
// Whole-file advisory locks, shared or exclusive, taken without waiting.
//
// A lock belongs to one open file, not to a process: two descriptors opened
// separately on the same file conflict even inside one process, exactly as
// two processes would, and a lock lasts until its descriptor is closed. So a
// refusal is always a refusal, never a wait, and a program that holds a lock
// and opens the file again cannot take it a second time by accident.
//
// The locks a program holds together are kept in one HeldLocks, in the order
// they were taken, and released newest first on every path.

#include <optional>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"

namespace platform {

enum class LockMode { shared, exclusive };

class AdvisoryLock {
 public:
  AdvisoryLock() = default;
  AdvisoryLock(AdvisoryLock&&) noexcept = default;
  AdvisoryLock& operator=(AdvisoryLock&& other) noexcept;
  ~AdvisoryLock() { release(); }

  // Locks the open file without waiting. std::nullopt when another open file
  // holds it in a conflicting mode; an error for anything else.
  static foundation::Result<std::optional<AdvisoryLock>> tryTake(foundation::files::Fd file, LockMode mode);

  bool held() const { return static_cast<bool>(file_); }
  // Unlocks and closes; later calls do nothing.
  void release();

 private:
  explicit AdvisoryLock(foundation::files::Fd file) : file_(std::move(file)) {}
  foundation::files::Fd file_;
};

// Locks held together, released in the reverse of the order they were added.
class HeldLocks {
 public:
  HeldLocks() = default;
  HeldLocks(HeldLocks&&) noexcept = default;
  HeldLocks& operator=(HeldLocks&& other) noexcept;
  ~HeldLocks() { release(); }

  void add(AdvisoryLock lock) { locks_.push_back(std::move(lock)); }
  // Takes over every lock of `later`, which were taken after these.
  void add(HeldLocks later);
  bool empty() const { return locks_.empty(); }
  // Releases every lock, newest first; later calls do nothing.
  void release();

 private:
  std::vector<AdvisoryLock> locks_;
};

}  // namespace platform
