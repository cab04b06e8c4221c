#pragma once
// Reading back what a stand-in program recorded about its start
// (tests/tools/process_facts.hpp writes it).

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/private_root.hpp"

namespace qm::test {

struct ProbeRecord {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<std::string> descriptors;  // "fd <n> <access> <target>"
  std::string ids;                       // "<ruid> <euid> <rgid> <egid> <groups>"
  std::string blocked;
  std::string ignored;
  std::string directory;
  std::string inputHex;
  // Lines of any other key, as "<key> <value>", in order.
  std::vector<std::string> other;
};

inline ProbeRecord parseRecord(const std::string& text) {
  ProbeRecord record;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "arg") {
      record.arguments.push_back(value);
    } else if (key == "env") {
      record.environment.push_back(value);
    } else if (key == "fd") {
      record.descriptors.push_back(line);
    } else if (key == "ids") {
      record.ids = value;
    } else if (key == "blocked") {
      record.blocked = value;
    } else if (key == "ignored") {
      record.ignored = value;
    } else if (key == "cwd") {
      record.directory = value;
    } else if (key == "input") {
      record.inputHex = value;
    } else {
      record.other.push_back(line);
    }
  }
  return record;
}

// Every record a stand-in wrote as "record-<pid>" in `directory` of the
// private root, oldest first by process id.
inline std::vector<ProbeRecord> readRecords(PrivateRoot& root, const std::string& directory) {
  std::vector<ProbeRecord> found;
  auto names = root.list(directory);
  EXPECT_TRUE(names) << names.error().text();
  if (!names) return found;
  std::map<long, std::string> byPid;
  for (const std::string& name : *names) {
    if (name.rfind("record-", 0) != 0 || name.find('.') != std::string::npos) continue;
    byPid[std::stol(name.substr(7))] = name;
  }
  for (const auto& [pid, name] : byPid) {
    auto text = root.readFile(directory + "/" + name);
    EXPECT_TRUE(text);
    if (text) found.push_back(parseRecord(*text));
  }
  return found;
}

}  // namespace qm::test
