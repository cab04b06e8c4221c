// qm-fake-prompt: stands in for the administrator prompt ("/usr/bin/pkexec",
// as a set-user-id root copy) and for the trash program ("/usr/bin/gio")
// inside a private root. Each start appends one JSON line to
// /tmp/qm-fakes/<name>.log (<name> the last element of argv[0]):
//   {"argv":[...],"euid":N,"uid":N}
// then does what the first line of /tmp/qm-fakes/<name>.mode says:
//   run            become root wholly (as the real prompt does once the
//                  administrator agreed) and execute argv[1...] with a fixed
//                  root environment; its status is the program's
//   exit N [TEXT]  write TEXT and a line feed to standard error, exit with N
//   hang           become root wholly, then sleep until killed (a root
//                  process the account that started it cannot signal)
// Without the file: exit 0.

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json/json.hpp"

namespace {

namespace json = foundation::json;

constexpr char kDirectory[] = "/tmp/qm-fakes/";

std::string lastElement(const char* path) {
  std::string text = path != nullptr ? path : "";
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

void record(const std::string& name, int argc, char** argv) {
  std::vector<json::Value> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(json::Value::string(argv[i]));
  json::Value line = json::Value::object({
      {"argv", json::Value::array(std::move(arguments))},
      {"euid", json::Value::integer(::geteuid())},
      {"uid", json::Value::integer(::getuid())},
  });
  std::string text = json::encode(line) + "\n";
  int fd = ::open((kDirectory + name + ".log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// All ids root, as the real prompt leaves the program it runs.
bool becomeRoot() {
  return ::geteuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setresgid(0, 0, 0) == 0 && ::setresuid(0, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = lastElement(argc > 0 ? argv[0] : nullptr);
  record(name, argc, argv);
  std::ifstream modeFile(kDirectory + name + ".mode");
  std::string mode;
  std::getline(modeFile, mode);
  std::istringstream words(mode);
  std::string verb;
  words >> verb;
  if (verb == "run") {
    if (argc < 2 || !becomeRoot()) return 127;
    char* environment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                           const_cast<char*>("HOME=/var/root"), const_cast<char*>("USER=root"),
                           const_cast<char*>("LOGNAME=root"), const_cast<char*>("SHELL=/bin/sh"), nullptr};
    ::execve(argv[1], argv + 1, environment);
    std::perror("execute");
    return 127;
  }
  if (verb == "exit") {
    int status = 0;
    words >> status;
    std::string text;
    std::getline(words >> std::ws, text);
    if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
    return status;
  }
  if (verb == "hang") {
    becomeRoot();
    for (;;) ::pause();
  }
  return 0;
}
