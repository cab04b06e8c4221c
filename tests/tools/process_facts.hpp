#pragma once
// What the stand-in programs of the tests (the probe broker, the fake worker,
// the fake file reader) record about how they were started, one fact per line
// (tests/support/probe_record.hpp reads them back):
//   ids <ruid> <euid> <rgid> <egid> <supplementary group count>
//   arg <argument>               one per argument, in order
//   env <variable>               one per environment string, in order
//   fd <n> <r|w|rw> <target>     one per open descriptor ("pipe", "socket" or the path)
//   blocked <count of blocked signals>
//   ignored <signal numbers whose disposition is "ignore">
//   cwd <working directory>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>  // environ, with _GNU_SOURCE

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace qm::test::facts {

using qm::test::hex;

// Open descriptors as "fd" lines; call it before the program opens anything
// of its own.
inline std::vector<std::string> descriptors() {
  std::vector<std::string> lines;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return {"fd-list-unavailable"};
  int own = dirfd(directory);
  while (struct dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0) length = 0;
    int flags = fcntl(fd, F_GETFL);
    const char* access = (flags & O_ACCMODE) == O_RDONLY ? "r" : (flags & O_ACCMODE) == O_WRONLY ? "w" : "rw";
    std::string type(target, static_cast<size_t>(length));
    if (type.rfind("pipe:", 0) == 0) type = "pipe";
    if (type.rfind("socket:", 0) == 0) type = "socket";
    lines.push_back("fd " + std::to_string(fd) + " " + access + " " + type);
  }
  closedir(directory);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every fact above, with the descriptor lines taken at start.
inline std::string startFacts(int argc, char** argv, const std::vector<std::string>& open) {
  std::ostringstream facts;
  facts << "ids " << getuid() << " " << geteuid() << " " << getgid() << " " << getegid() << " "
        << getgroups(0, nullptr) << "\n";
  for (int i = 0; i < argc; ++i) facts << "arg " << argv[i] << "\n";
  for (char** variable = ::environ; *variable != nullptr; ++variable) facts << "env " << *variable << "\n";
  for (const std::string& line : open) facts << line << "\n";
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string ignored;
  int blockedCount = 0;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&blocked, signal) == 1) ++blockedCount;
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += " " + std::to_string(signal);
    }
  }
  facts << "blocked " << blockedCount << "\n";
  facts << "ignored" << ignored << "\n";
  char directory[4096] = {};
  facts << "cwd " << (getcwd(directory, sizeof directory) ? directory : "?") << "\n";
  return facts.str();
}

// Writes `text` as `directory`/record-<pid>, whole or not at all.
inline void writeRecord(const std::string& directory, const std::string& text) {
  std::string path = directory + "/record-" + std::to_string(getpid());
  std::ofstream(path + ".partial") << text;
  std::rename((path + ".partial").c_str(), path.c_str());
}

}  // namespace qm::test::facts
