// qm-fake-copy-program: stands in for a signed runtime's copy program. The
// test fixtures sign it into a runtime as the runtime's entry; the
// installation worker runs it as root with
//   --managed-program-copy --installer-operation <proof folder>/operation.json
// in the installed runtime generation.
//
// What it does comes from a control file that only root writes,
// "$HOME/fake-copy-program.json" (HOME is one of the few variables the worker
// passes on), in this order:
//
//   {
//     "probe": "/var/root/probe.json",  write how it was started (below)
//     "sleepMs": 0,                     then sleep
//     "flood": 0,                       then write this many bytes of "x" to standard output
//     "output": "text",                 then write the text; "{token}" becomes the operation's token
//     "exit": 0                         and exit with this status
//   }
//
// The probe record (one JSON object): "pid", "arguments", "directory" (the
// working directory), "environment" (sorted), "descriptors" (open descriptor
// numbers), "streams" (what descriptors 0, 1 and 2 are), "inputBytes" (what
// one read of standard input gave: 0 at its end), "operation" (the text of the
// operation file) and "proofFolder" (name, mode, owner and SHA-256 of each
// file beside the operation file).
//
// Without a control file it exits with status 70.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"

namespace {

using foundation::json::Value;

struct Control {
  std::string probe;
  int64_t sleepMs = 0;
  int64_t flood = 0;
  std::string output;
  int exit = 0;
  template <class V>
  void describe(V& v) {
    v("probe", probe);
    v("sleepMs", sleepMs);
    v("flood", flood);
    v("output", output);
    v("exit", exit);
  }
};

std::string readFile(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char chunk[65536];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return bytes;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote <= 0) std::exit(71);
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

std::string linkText(const std::string& path) {
  char text[4096];
  const ssize_t got = ::readlink(path.c_str(), text, sizeof text);
  return got < 0 ? std::string() : std::string(text, static_cast<size_t>(got));
}

std::vector<Value> openDescriptors() {
  std::vector<int> numbers;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return {};
  const int own = ::dirfd(listing);
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(name.c_str());
    if (fd != own) numbers.push_back(fd);
  }
  ::closedir(listing);
  std::ranges::sort(numbers);
  std::vector<Value> out;
  for (int fd : numbers) out.push_back(Value::integer(fd));
  return out;
}

Value proofFolder(const std::string& operation) {
  const std::string folder = operation.substr(0, operation.rfind('/'));
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
  }
  std::ranges::sort(names);
  std::vector<Value> files;
  for (const std::string& name : names) {
    struct stat status{};
    const std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &status) != 0) continue;
    files.push_back(Value::object({
        {"name", Value::string(name)},
        {"mode", Value::integer(status.st_mode & 07777)},
        {"uid", Value::integer(status.st_uid)},
        {"sha256", Value::string(foundation::crypto::sha256Hex(readFile(path)))},
    }));
  }
  return Value::array(std::move(files));
}

void writeProbe(const std::string& path, int argc, char** argv, char** envp, const std::string& operation) {
  std::vector<Value> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Value::string(argv[i]));
  std::vector<std::string> variables;
  for (char** entry = envp; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::ranges::sort(variables);
  std::vector<Value> environment;
  for (const std::string& variable : variables) environment.push_back(Value::string(variable));
  char directory[4096] = "";
  if (::getcwd(directory, sizeof directory) == nullptr) directory[0] = '\0';
  std::vector<Value> streams;
  for (int fd = 0; fd < 3; ++fd) streams.push_back(Value::string(linkText("/proc/self/fd/" + std::to_string(fd))));
  char one = 0;
  const ssize_t input = ::read(0, &one, 1);
  const Value record = Value::object({
      {"pid", Value::integer(::getpid())},
      {"arguments", Value::array(std::move(arguments))},
      {"directory", Value::string(directory)},
      {"environment", Value::array(std::move(environment))},
      {"descriptors", Value::array(openDescriptors())},
      {"streams", Value::array(std::move(streams))},
      {"inputBytes", Value::integer(input)},
      {"operation", Value::string(readFile(operation))},
      {"proofFolder", proofFolder(operation)},
  });
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(72);
  writeAll(fd, foundation::json::encode(record) + "\n");
  ::close(fd);
  // Renamed into place, so a test that waits for the probe never reads half of it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) std::exit(72);
}

std::string tokenOf(const std::string& operationText) {
  auto value = foundation::json::parse(operationText);
  if (!value || !value->isObject() || value->find("token") == nullptr) return {};
  return value->find("token")->text();
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return 70;
  const std::string controlText = readFile(std::string(home) + "/fake-copy-program.json");
  Control control;
  if (controlText.empty() || !foundation::json::decode(controlText, control)) return 70;
  const std::string operation = argc == 4 ? argv[3] : "";

  if (!control.probe.empty()) writeProbe(control.probe, argc, argv, envp, operation);
  if (control.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(control.sleepMs));
  if (control.flood > 0) {
    const std::string block(65536, 'x');
    for (int64_t left = control.flood; left > 0; left -= static_cast<int64_t>(block.size())) {
      writeAll(1, std::string_view(block).substr(0, static_cast<size_t>(std::min<int64_t>(left, block.size()))));
    }
  }
  std::string output = control.output;
  const std::string token = tokenOf(readFile(operation));
  for (size_t at = output.find("{token}"); at != std::string::npos; at = output.find("{token}", at + token.size())) {
    output.replace(at, 7, token);
  }
  writeAll(1, output);
  return control.exit;
}
