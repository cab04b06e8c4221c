#pragma once
// The privileged update broker: one request of one account per process.
//
// The updater daemon starts it as root with the account's user id, group id
// and home directory as arguments and the account's request frame on standard
// input. The broker checks that the request file lies in the account's
// installation roots, reads it as the account, checks its identity and every
// absolute path in it, checks the machine baseline and the bootstrap it names,
// copies the request into the root-only jobs folder and runs that bootstrap as
// root on the copy. It answers with one receipt line ("Complete",
// "Unconfirmed" or "Rejected"); bad arguments or a bad frame get no answer and
// exit status 2. No reason ever leaves the process.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/errors/error.hpp"

namespace update_broker {

struct Locations {
  std::string machineRoot;
  std::string machineRecord;       // the machine baseline record in the machine root
  std::string fixedWorker;         // the bootstrap in the machine root
  std::string jobsDirectory;
  std::string publisherDirectory;
  std::string systemsDirectory;    // the Systems program directory
  std::string fileReader;          // reads request files as the account

  // The compiled-in locations.
  static Locations fixed();
};

struct Limits {
  std::chrono::milliseconds fileRead{std::chrono::seconds(10)};
  std::chrono::milliseconds worker{std::chrono::seconds(2100)};
};

struct Settings {
  Locations locations = Locations::fixed();
  Limits limits;
  uid_t effectiveUser = static_cast<uid_t>(-1);
  // Told the reason of a refusal. The program leaves it empty; a test harness
  // may print the reasons.
  std::function<void(const foundation::Error&)> reason;
};

// The whole broker: arguments (without the program name), the frame read
// from `input`, the submission and the receipt written to `output`. Returns
// the exit status: 0 after a receipt, 2 when nothing was written.
int runBroker(const std::vector<std::string>& arguments, int input, int output, const Settings& settings);

}  // namespace update_broker
