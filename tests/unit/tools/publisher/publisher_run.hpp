#pragma once
// Runs the built publisher tool with arguments and captures what it wrote
// (the publisher command tests share it).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/process/process.hpp"

namespace publisher_run {

inline const std::string kPublish = std::string(QM_BUILD_DIR) + "/tools/quillmar-publish";

struct Ran {
  int code = -1;
  std::string output;
  std::string error;
};

// "quillmar-publish <arguments...>"; code -1 when it did not exit normally.
inline Ran publish(const std::vector<std::string>& arguments) {
  foundation::process::RunOptions options;
  options.spawn.program = kPublish;
  options.spawn.arguments = {kPublish};
  options.spawn.arguments.insert(options.spawn.arguments.end(), arguments.begin(), arguments.end());
  options.captureOutput = true;
  options.captureError = true;
  options.timeLimit = std::chrono::seconds(30);
  auto result = foundation::process::run(options);
  EXPECT_TRUE(result);
  if (!result) return {};
  return {result->status.exited ? result->status.code : -1, result->output, result->errorOutput};
}

}  // namespace publisher_run
