// The submission: the request file, the machine check, the job file and the
// run of the fixed worker on it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "foundation/crypto/random.hpp"
#include "foundation/process/process.hpp"
#include "foundation/files/files.hpp"
#include "update_broker/broker_internal.hpp"

namespace update_broker {
namespace {

namespace files = foundation::files;
namespace process = foundation::process;
using update_protocol::kComplete;
using update_protocol::kRejected;
using update_protocol::kUnconfirmed;

// The root-only copy of one request, named "request-<random decimal>.json" in
// the jobs folder. It exists only while its owner does: the destructor
// removes it, whatever the submission came to.
class JobFile {
 public:
  static foundation::Result<JobFile> create(const std::string& jobsDirectory) {
    auto folder = files::Folder::openExact(jobsDirectory);
    if (!folder) return std::unexpected(folder.error());
    // A clash with a name left by an earlier broker is not an error; another
    // random name is.
    for (int attempt = 0; attempt < 8; ++attempt) {
      uint64_t random = 0;
      auto drawn = foundation::crypto::randomBytes({reinterpret_cast<uint8_t*>(&random), sizeof random});
      if (!drawn) return std::unexpected(drawn.error());
      std::string name = "request-" + std::to_string(random) + ".json";
      auto file = folder->createExclusive(name, 0600);
      if (!file && file.error().systemNumber() == EEXIST) continue;
      if (!file) return std::unexpected(file.error());
      JobFile job(std::move(*folder), std::move(name), std::move(*file));
      // The mode is exact whatever the inherited file creation mask was.
      if (::fchmod(job.file_.get(), 0600) != 0) return foundation::failErrno("chmod " + job.path());
      return job;
    }
    return foundation::fail("no free job file name");
  }

  JobFile(JobFile&& other) noexcept
      : folder_(std::move(other.folder_)), name_(std::exchange(other.name_, {})), file_(std::move(other.file_)) {}
  JobFile& operator=(JobFile&&) = delete;
  JobFile(const JobFile&) = delete;
  ~JobFile() {
    file_ = files::Fd();
    if (folder_ && !name_.empty()) (void)folder_->removeFile(name_);
  }

  std::string path() const { return folder_->pathOf(name_); }

  // The request's bytes, flushed to stable storage; the file is closed after.
  foundation::Status fill(std::string_view bytes) {
    if (auto wrote = files::writeAll(file_.get(), bytes, path()); !wrote) return wrote;
    if (::fsync(file_.get()) != 0) return foundation::failErrno("sync " + path());
    return file_.close(path());
  }

 private:
  JobFile(files::Folder folder, std::string name, files::Fd file)
      : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}
  std::optional<files::Folder> folder_;
  std::string name_;
  files::Fd file_;
};

Submission rejected(foundation::Error reason) { return {kRejected, std::move(reason)}; }

}  // namespace

Submission submit(const Account& account, const update_protocol::Request& request, const Settings& settings) {
  const Locations& locations = settings.locations;
  auto bytes = readRequestFile(account, request, settings);
  if (!bytes) return rejected(bytes.error());
  auto worker = protectedWorker(locations);
  if (!worker) return rejected(worker.error());
  if (auto jobs = protectedPath(locations.jobsDirectory); !jobs) return rejected(jobs.error());
  auto job = JobFile::create(locations.jobsDirectory);
  if (!job) return rejected(job.error());
  if (auto filled = job->fill(*bytes); !filled) return rejected(filled.error());

  process::RunOptions options;
  options.spawn.program = *worker;
  options.spawn.arguments = {*worker, "--program-install-request", job->path(), "--root", locations.machineRoot};
  options.spawn.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root", "LANG=C"};
  options.spawn.workingDirectory = "/";
  options.timeLimit = settings.limits.worker;
  auto ran = process::run(std::move(options));
  if (!ran) return rejected(ran.error());
  if (ran->status.success()) return {kComplete, std::nullopt};
  // Killed at its limit, the worker may or may not have finished its work.
  if (ran->timedOut) return {kUnconfirmed, foundation::Error("fixed macOS worker outlived its limit")};
  return rejected(foundation::Error("fixed macOS worker ended with " + ran->status.describe()));
}

}  // namespace update_broker
