// Process identity: a process is its account and its start time as the
// system prints them, so a reused process id never passes for the process
// that had it before.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/process/process.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;

const foundation::ErrorIdentity kKesraProcessGone{"Kesra process gone"};

namespace {

constexpr size_t kMostOutput = 1024;

// "/bin/ps" with an exact environment: the caller's could change what it
// prints (its time zone the start time, a personality its fields), and the
// writer's identity is compared across processes of different accounts.
Result<foundation::process::RunResult> runPs(std::vector<std::string> arguments) {
  foundation::process::RunOptions options;
  options.spawn.program = "/bin/ps";
  arguments.insert(arguments.begin(), "/bin/ps");
  options.spawn.arguments = std::move(arguments);
  options.spawn.environment = {"LC_ALL=C"};
  options.captureOutput = true;
  options.captureError = true;
  options.captureLimit = kMostOutput;
  options.timeLimit = std::chrono::seconds(10);
  return foundation::process::run(std::move(options));
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "ps" found nothing: the process is gone only when "ps" itself works (it
// sees this very process) and the kernel has no such process either. Where
// the process table hides other accounts' processes, "ps" run by an account
// cannot see root's worker, but signal 0 still finds it.
bool confirmedGone(int64_t pid, const detail::ProcessTools& tools) {
  auto own = tools.ps({"-p", std::to_string(::getpid()), "-o", "pid="});
  if (!own || !own->status.success() || own->timedOut || trimmed(own->output) != std::to_string(::getpid())) {
    return false;
  }
  return tools.signalZero(pid) == ESRCH;
}

}  // namespace

detail::ProcessTools detail::realProcessTools() {
  return {runPs, [](int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno; }};
}

Result<KesraGameProcess> observeKesraGameProcess(int64_t pid) {
  return detail::observeProcessWith(pid, detail::realProcessTools());
}

Result<KesraGameProcess> detail::observeProcessWith(int64_t pid, const ProcessTools& tools) {
  if (pid <= 0 || pid > INT32_MAX) return fail("Kesra process unavailable");
  auto ran = tools.ps({"-p", std::to_string(pid), "-o", "uid=", "-o", "lstart="});
  if (!ran) return fail("Kesra process observation unavailable");
  if (ran->status.exited && ran->status.code == 1 && !ran->timedOut && ran->output.empty() &&
      ran->errorOutput.empty() && confirmedGone(pid, tools)) {
    return fail(foundation::Error("Kesra process gone", kKesraProcessGone));
  }
  if (!ran->status.success() || ran->timedOut || ran->outputTruncated || ran->output.size() > kMostOutput) {
    return fail("Kesra process observation unavailable");
  }
  // The user id and the five fields of the start time.
  std::vector<std::string_view> fields;
  std::string_view rest = ran->output;
  while (!(rest = trimmed(rest)).empty()) {
    const size_t end = rest.find_first_of(" \t\r\n\v\f");
    fields.push_back(rest.substr(0, end));
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
  }
  if (fields.size() != 6) return fail("Kesra process identity differs");
  const std::string principal = "uid:" + std::string(fields[0]);
  if (!detail::uidOf(principal)) return fail("Kesra process user id differs: " + std::string(fields[0]));
  const std::string_view output = trimmed(ran->output);
  KesraGameProcess process;
  process.principal = principal;
  process.identity = {{"os", "darwin"}, {"start", std::string(trimmed(output.substr(fields[0].size())))}};
  return process;
}

}  // namespace bootstrap::game_ledger
