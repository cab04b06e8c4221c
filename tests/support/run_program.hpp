#pragma once
// Running a real program of the build, as the tests that check a whole mode
// or command do.

#include <string>
#include <vector>

namespace test_support {

// How a program ended and what it wrote.
struct Ran {
  int code = -1;   // the exit status, or -1 when it did not exit
  int signal = 0;  // the signal that ended it, if one did
  std::string output;
  std::string error;
};

// Runs the program with the arguments (after its own name) and exactly the
// environment, capturing both outputs, for at most 60 seconds.
Ran runProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {});

}  // namespace test_support
