#pragma once
// Injected call failures for the error-path tests (see
// foundation/faults/fault_point.hpp): one chosen call of the file layer fails
// with a chosen error, in the test's own process or, through QM_FAULT_CALL,
// in a program the test runs. Test builds only.

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "foundation/errors/error.hpp"
#include "foundation/faults/fault_point.hpp"

namespace test_support {

#if defined(QM_FAULT_POINTS)
inline constexpr bool kFailedCalls = true;
#else
inline constexpr bool kFailedCalls = false;
#endif

// One row of a table of failures: the call chosen to fail, and the action
// and error the operation must then report.
struct FailedCallRow {
  const char* choice;
  const char* action;
  int error;
};
// Test names show the choice.
inline void PrintTo(const FailedCallRow& row, std::ostream* out) { *out << row.choice; }

// The chosen call fails for the length of a scope.
class FailedCall {
 public:
  explicit FailedCall(std::string_view choice) { foundation::faults::testing::chooseFailedCall(choice); }
  ~FailedCall() { foundation::faults::testing::chooseFailedCall(""); }
  FailedCall(const FailedCall&) = delete;
  FailedCall& operator=(const FailedCall&) = delete;
  // Whether the chosen call was reached and failed.
  bool happened() const { return foundation::faults::testing::chosenCallFailed(); }
};

// A message of the file layer for a failed call: "<action> <path>: <the
// system's text>", or "<action>: <the system's text>" where no path is known.
inline bool isSystemMessage(std::string_view text, std::string_view action, int number) {
  const std::string ending = std::string(": ") + std::strerror(number);
  if (!text.starts_with(action) || !text.ends_with(ending)) return false;
  return text[action.size()] == ' ' || text.size() == action.size() + ending.size();
}

// Runs the operation with the row's call failing; it must fail with the
// row's error.
template <typename Operation>
void expectFailure(const FailedCallRow& row, Operation operation) {
  FailedCall chosen(row.choice);
  const auto status = operation();
  ASSERT_FALSE(status) << "the operation succeeded";
  EXPECT_TRUE(chosen.happened()) << "the chosen call was never made";
  EXPECT_EQ(status.error().systemNumber(), row.error);
  EXPECT_TRUE(isSystemMessage(status.error().text(), row.action, row.error)) << status.error().text();
}

}  // namespace test_support
