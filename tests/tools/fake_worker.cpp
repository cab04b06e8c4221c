// qm-fake-worker: stands in for the machine's bootstrap behind the update
// broker (placed at the fixed worker path, with its digest in the machine
// baseline record). It records how it was started and what the job file held,
// then acts as told.
//
// Behaviour: the first line of /tmp/fake-worker/behaviour (root-written):
//   receipt        write a "Copied" receipt for the request's token into the
//                  Systems program directory's "installer-jobs", exit 0
//   exit CODE      exit with CODE
//   signal NUMBER  die of signal NUMBER
//   hang           start a second process in the same process group, then
//                  both sleep for ten minutes
// Without the file: exit 0.
//
// Record /tmp/fake-worker/record-<pid>: the facts of process_facts.hpp, then
//   job <mode> <uid> <gid> <link count>   of the file named after
//                                         "--program-install-request"
//   jobsha <SHA-256 of its bytes>
//   grandchild <pid>                      "hang" only

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "process_facts.hpp"

namespace {

namespace facts = qm::test::facts;

constexpr char kDirectory[] = "/tmp/fake-worker";
constexpr char kReceipts[] = "/Applications/Quillmar Studios/Quillmar Systems/installer-jobs";

std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

struct Header {
  std::string token;
  template <class V>
  void describe(V& v) {
    v("token", token);
  }
};

std::string jobFacts(const std::string& job) {
  struct stat status;
  if (lstat(job.c_str(), &status) != 0) return "job missing\n";
  std::ostringstream line;
  line << "job " << std::oct << (status.st_mode & 07777) << std::dec << " " << status.st_uid << " "
       << status.st_gid << " " << status.st_nlink << "\n"
       << "jobsha " << foundation::crypto::sha256Hex(readWhole(job)) << "\n";
  return line.str();
}

void writeReceipt(const std::string& job) {
  const std::string bytes = readWhole(job);
  Header header;
  if (!foundation::json::decode(bytes, header)) std::exit(70);
  const std::string receipt = "{\"schema\":1,\"project\":\"vuro\",\"token\":\"" + header.token +
                              "\",\"state\":\"Copied\",\"requestSHA256\":\"" +
                              foundation::crypto::sha256Hex(bytes) + "\"}\n";
  const std::string path = std::string(kReceipts) + "/" + header.token + ".json";
  std::ofstream(path) << receipt;
  chmod(path.c_str(), 0644);
}

}  // namespace

int main(int argc, char** argv) {
  std::string record = facts::startFacts(argc, argv, facts::descriptors());
  std::string job;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--program-install-request") job = argv[i + 1];
  }
  record += jobFacts(job);

  std::ifstream file(std::string(kDirectory) + "/behaviour");
  std::string word, value;
  file >> word >> value;

  if (word == "hang") {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      sleep(600);
      _exit(0);
    }
    facts::writeRecord(kDirectory, record + "grandchild " + std::to_string(grandchild) + "\n");
    sleep(600);
    return 0;
  }
  facts::writeRecord(kDirectory, record);
  if (word == "receipt") writeReceipt(job);
  if (word == "exit") return std::atoi(value.c_str());
  if (word == "signal") {
    signal(std::atoi(value.c_str()), SIG_DFL);
    raise(std::atoi(value.c_str()));
    return 91;
  }
  return 0;
}
