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
// writes /tmp/probe-broker/record-<pid> with the facts of process_facts.hpp
// and one more line:
//   input <standard input in hexadecimal>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "process_facts.hpp"

namespace {

namespace facts = qm::test::facts;

constexpr char kDirectory[] = "/tmp/probe-broker";

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string behaviour() {
  std::ifstream file(std::string(kDirectory) + "/behaviour");
  std::string line;
  if (!std::getline(file, line)) return "exit 0 hex:" + facts::hex("probe\n");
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
  const std::string started = facts::startFacts(argc, argv, facts::descriptors());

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

  if (!quiet) facts::writeRecord(kDirectory, started + "input " + facts::hex(input) + "\n");

  writeAll(1, output(answer));
  if (end == "signal") {
    int number = std::atoi(code.c_str());
    signal(number, SIG_DFL);
    raise(number);
    return 91;
  }
  return std::atoi(code.c_str());
}
