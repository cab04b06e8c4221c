// qm-probe-broker: stands in for the privileged broker behind the updater
// daemon. It records what it was given and answers as told.
//
// Behaviour: the first line of /tmp/probe-broker/behaviour (root-written),
// words separated by spaces:
//   [quiet] exit CODE OUTPUT     write OUTPUT, then exit with CODE
//   [quiet] signal NUMBER OUTPUT write OUTPUT, then die of signal NUMBER
// where OUTPUT is "hex:<bytes in hexadecimal>", "empty", or
// "flood:<count>:<position>" (count bytes of 'x', with a line feed at the
// 1-based position, none when 0). Without the file: exit 0 with "probe\n".
//
// Unless "quiet", before answering it reads its standard input to the end and
// writes /tmp/probe-broker/record-<pid> with one fact per line:
//   ids <ruid> <euid> <rgid> <egid> <supplementary group count>
//   arg <argument>               one per argument, in order
//   env <variable>               one per environment string, in order
//   fd <n> <r|w|rw> <target>     one per open descriptor
//   blocked <count of blocked signals>
//   ignored <signal numbers whose disposition is "ignore">
//   input <standard input in hexadecimal>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kDirectory[] = "/tmp/probe-broker";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Open descriptors, listed before this program opens anything of its own.
std::vector<std::string> descriptors() {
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

std::string behaviour() {
  std::ifstream file(std::string(kDirectory) + "/behaviour");
  std::string line;
  if (!std::getline(file, line)) return "exit 0 hex:" + hex("probe\n");
  return line;
}

std::string output(const std::string& answer) {
  if (answer == "empty") return "";
  if (answer.rfind("hex:", 0) == 0) return unhex(answer.substr(4));
  if (answer.rfind("flood:", 0) == 0) {
    size_t colon = answer.find(':', 6);
    size_t count = std::stoul(answer.substr(6, colon - 6));
    size_t position = colon == std::string::npos ? 0 : std::stoul(answer.substr(colon + 1));
    std::string text(count, 'x');
    if (position > 0 && position <= count) text[position - 1] = '\n';
    return text;
  }
  std::fprintf(stderr, "probe: bad output %s\n", answer.c_str());
  std::exit(90);
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> open = descriptors();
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

  std::istringstream words(behaviour());
  std::string word, end, code, answer;
  words >> word;
  bool quiet = word == "quiet";
  if (quiet) words >> word;
  end = word;
  words >> code >> answer;

  std::string input;
  char chunk[8192];
  ssize_t n;
  while ((n = read(0, chunk, sizeof chunk)) > 0) input.append(chunk, static_cast<size_t>(n));

  if (!quiet) {
    std::ostringstream record;
    record << "ids " << getuid() << " " << geteuid() << " " << getgid() << " " << getegid() << " "
           << getgroups(0, nullptr) << "\n";
    for (int i = 0; i < argc; ++i) record << "arg " << argv[i] << "\n";
    for (char** variable = environ; *variable != nullptr; ++variable) record << "env " << *variable << "\n";
    for (const std::string& line : open) record << line << "\n";
    record << "blocked " << blockedCount << "\n";
    record << "ignored" << ignored << "\n";
    record << "input " << hex(input) << "\n";
    std::string path = std::string(kDirectory) + "/record-" + std::to_string(getpid());
    std::ofstream(path + ".partial") << record.str();
    std::rename((path + ".partial").c_str(), path.c_str());
  }

  writeAll(1, output(answer));
  if (end == "signal") {
    int number = std::atoi(code.c_str());
    signal(number, SIG_DFL);
    raise(number);
    return 91;
  }
  return std::atoi(code.c_str());
}
