// The broker from its arguments to its receipt line.

#include "update_broker/broker.hpp"

#include "foundation/paths/lexical.hpp"
#include "platform/locations.hpp"
#include "foundation/files/files.hpp"
#include "update_broker/broker_internal.hpp"

namespace update_broker {

// Every location derives from fixed platform constants; the record and the worker are joined under
// the machine root.
Locations Locations::fixed() {
  namespace locations = platform::locations;
  namespace paths = foundation::paths;
  const std::string machineRoot(locations::kMainMachineRoot);
  return {
      .machineRoot = machineRoot,
      .machineRecord = paths::join(machineRoot, locations::kMachineRecordName),
      .fixedWorker = paths::join(machineRoot, locations::kMachineBootstrapName),
      .jobsDirectory = std::string(locations::kUpdaterJobs),
      .publisherDirectory = std::string(locations::kPublisherDirectory),
      .systemsDirectory = std::string(locations::kSystemsProgramDirectory),
      .fileReader = std::string(locations::kUpdaterFileReader),
  };
}

// Each failure before a receipt is reported through settings.reason, when one is set, and ends
// with 2 and nothing written. A refusal from submit still produces a receipt and status 0.
int runBroker(const std::vector<std::string>& arguments, int input, int output, const Settings& settings) {
  auto tell = [&settings](const foundation::Error& reason) {
    if (settings.reason) settings.reason(reason);
  };
  auto account = accountForArguments(arguments, settings.effectiveUser);
  if (!account) {
    tell(account.error());
    return 2;
  }
  // At most one byte more than the largest frame, so that a longer one shows.
  auto frame = foundation::files::readBounded(input, update_protocol::kMaximumFrame);
  if (!frame) {
    tell(frame.error());
    return 2;
  }
  auto request = update_protocol::ParseRequest(*frame);
  if (!request) {
    tell(request.error());
    return 2;
  }
  Submission submission = submit(*account, *request, settings);
  if (submission.reason) tell(*submission.reason);
  // The receipt repeats the frame's digest so the caller can match it to its request; its state is
  // whichever of Complete, Unconfirmed or Rejected submit chose.
  const update_protocol::Receipt receipt{.schema = 1, .state = std::string(submission.state), .sha256 = request->sha256};
  // Only a failed receipt write turns a decided submission into status 2; because main ignores
  // SIGPIPE, a reader that went away shows up here as an error.
  if (auto wrote = foundation::files::writeAll(output, update_protocol::receiptLine(receipt)); !wrote) {
    tell(wrote.error());
    return 2;
  }
  return 0;
}

}  // namespace update_broker
