/*
 * Splits indexed steps across threads that claim indices from a shared counter, while the calling
 * thread reads each step's Status from a per-index slot in index order. A failed step lowers a
 * shared stop index so that later indices are not started. The collector ends at the first failure
 * in index order, and the threads are joined before returning.
 */
#include "foundation/sync/ordered_work.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace foundation::sync {

Status orderedWork(size_t count, size_t workers, const std::function<Status(size_t)>& step,
                   const std::function<void(size_t)>& finished) {
  // With count 0 or 1 this takes the inline path; count 0 returns success without calling step.
  workers = std::min(workers, count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) {
      if (auto status = step(i); !status) return status;
      if (finished) finished(i);
    }
    return {};
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Status>> results(count);
  std::atomic<size_t> next{0};
  // Lowest failed index so far; steps above it are not started.
  std::atomic<size_t> stopAt{std::numeric_limits<size_t>::max()};

  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= count || i > stopAt.load()) return;
      Status status = step(i);
      std::lock_guard lock(mutex);
      if (!status) {
        size_t seen = stopAt.load();
        // Keeps the lowest failed index even when several steps fail at about the same time.
        while (i < seen && !stopAt.compare_exchange_weak(seen, i)) {
        }
      }
      results[i] = std::move(status);
      changed.notify_all();
    }
  };

  Status outcome{};
  {
    // The jthreads join when this block ends, so steps still running finish before the function
    // returns.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    for (size_t i = 0; i < count; ++i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return results[i].has_value(); });
      Status status = std::move(*results[i]);
      lock.unlock();
      if (!status) {
        outcome = std::move(status);
        break;
      }
      if (finished) finished(i);
    }
    // Everything after a failure is skipped; the threads end once their
    // current step is done.
    stopAt.store(0);
  }
  return outcome;
}

}  // namespace foundation::sync
