#pragma once
// Lower-case hexadecimal of a byte string, for tests and their stand-in
// programs (header only, so the stand-ins link nothing).

#include <string>

namespace qm::test {

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace qm::test
