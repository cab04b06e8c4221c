/*
 * Checks orderedWork, which runs a step function for indexes 0 to count-1 on the given number of
 * workers and calls the finish function in ascending index order, stopping at the first failing
 * index.
 */
#include "foundation/sync/ordered_work.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace foundation::sync {
namespace {

TEST(OrderedWork, FinishedInIndexOrder) {
  for (size_t workers : {1u, 2u, 8u}) {
    std::vector<size_t> order;
    // Step i sleeps (100 - i) * 20 µs, so step 0 takes 2000 µs and step 99 only 20 µs, yet finish
    // must see 0 to 99 in order.
    auto status = orderedWork(
        100, workers,
        [](size_t i) -> Status {
          // Later steps finish first.
          std::this_thread::sleep_for(std::chrono::microseconds((100 - i) * 20));
          return {};
        },
        [&](size_t i) { order.push_back(i); });
    ASSERT_TRUE(status);
    ASSERT_EQ(order.size(), 100u);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  }
}

TEST(OrderedWork, FirstFailureInIndexOrderWins) {
  for (size_t workers : {1u, 2u, 8u}) {
    std::vector<size_t> finished;
    std::atomic<size_t> highestStarted{0};
    auto status = orderedWork(
        1000, workers,
        [&](size_t i) -> Status {
          size_t seen = highestStarted.load();
          // Raises highestStarted to i unless a larger index is stored; a failed exchange reloads
          // seen, so the loop ends once seen is at least i.
          while (i > seen && !highestStarted.compare_exchange_weak(seen, i)) {
          }
          // Step 40 fails slowly, step 41 at once: 40 must still be the one reported.
          if (i == 40) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return fail("forty");
          }
          if (i == 41) return fail("forty-one");
          return {};
        },
        [&](size_t i) { finished.push_back(i); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "forty");
    // Exactly steps 0 to 39 are finished: not the failed 40, nor 41, nor any later step that
    // succeeded.
    EXPECT_EQ(finished.size(), 40u);
    // Nothing far beyond the failure was started.
    EXPECT_LT(highestStarted.load(), 41 + workers + 1);
  }
}

TEST(OrderedWork, NothingToDo) {
  // With zero steps the step function is never called and the result is success.
  EXPECT_TRUE(orderedWork(0, 4, [](size_t) -> Status { return fail("never"); }));
}

}  // namespace
}  // namespace foundation::sync
