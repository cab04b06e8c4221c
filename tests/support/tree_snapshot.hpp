#pragma once
// What a folder tree holds, to show that an operation changed nothing there.

#include <map>
#include <string>

namespace test_support {

// Every entry below `directory` (links not followed): relative path to
// "type mode content-or-link-text".
std::map<std::string, std::string> snapshot(const std::string& directory);

}  // namespace test_support
