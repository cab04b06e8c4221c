#pragma once
// One-slot queues that several can wait on at once: queues that share a
// Notifier share its mutex, so a watcher can sleep until any of them fills.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace foundation::sync {

using Clock = std::chrono::steady_clock;

class Notifier {
 public:
  std::mutex mutex;
  std::condition_variable changed;

  // Sleeps until ready() holds (checked under the mutex) or the deadline.
  template <class Ready>
  bool waitUntil(Clock::time_point deadline, Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, ready);
  }
  template <class Ready>
  void wait(Ready ready) {
    std::unique_lock lock(mutex);
    changed.wait(lock, ready);
  }
};

template <class T>
class OneSlot {
 public:
  explicit OneSlot(std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>())
      : notifier_(std::move(notifier)) {}

  // Puts without waiting; false when the slot is already taken.
  bool tryPut(T value) {
    {
      std::lock_guard lock(notifier_->mutex);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    notifier_->changed.notify_all();
    return true;
  }
  // Waits for room, then puts.
  void put(T value) {
    {
      std::unique_lock lock(notifier_->mutex);
      notifier_->changed.wait(lock, [&] { return !value_.has_value(); });
      value_.emplace(std::move(value));
    }
    notifier_->changed.notify_all();
  }
  std::optional<T> tryTake() {
    std::optional<T> out;
    {
      std::lock_guard lock(notifier_->mutex);
      out.swap(value_);
    }
    if (out) notifier_->changed.notify_all();
    return out;
  }
  std::optional<T> takeUntil(Clock::time_point deadline) {
    std::optional<T> out;
    {
      std::unique_lock lock(notifier_->mutex);
      if (!notifier_->changed.wait_until(lock, deadline, [&] { return value_.has_value(); })) return out;
      out.swap(value_);
    }
    notifier_->changed.notify_all();
    return out;
  }
  T take() {
    std::optional<T> out;
    {
      std::unique_lock lock(notifier_->mutex);
      notifier_->changed.wait(lock, [&] { return value_.has_value(); });
      out.swap(value_);
    }
    notifier_->changed.notify_all();
    return std::move(*out);
  }
  // For watchers holding the shared notifier's mutex.
  bool filledLocked() const { return value_.has_value(); }
  std::optional<T> takeLocked() {
    std::optional<T> out;
    out.swap(value_);
    return out;
  }
  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  std::shared_ptr<Notifier> notifier_;
  std::optional<T> value_;
};

// A flag that is set once and can be waited for.
class Latch {
 public:
  explicit Latch(std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>()) : notifier_(std::move(notifier)) {}
  void set() {
    {
      std::lock_guard lock(notifier_->mutex);
      set_ = true;
    }
    notifier_->changed.notify_all();
  }
  bool isSet() const {
    std::lock_guard lock(notifier_->mutex);
    return set_;
  }
  bool waitUntil(Clock::time_point deadline) {
    return notifier_->waitUntil(deadline, [&] { return set_; });
  }
  bool setLocked() const { return set_; }

 private:
  std::shared_ptr<Notifier> notifier_;
  bool set_ = false;
};

}  // namespace foundation::sync
