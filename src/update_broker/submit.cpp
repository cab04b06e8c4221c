// The submission: the request file, the machine check, the job file and the
// run of the fixed worker on it.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/crypto/random.hpp"
#include "foundation/process/process.hpp"
#include "update_broker/broker_internal.hpp"
#include "update_broker/descriptors.hpp"

namespace update_broker {
namespace {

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
    JobFile job;
    job.directory_ = Descriptor(::open(jobsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!job.directory_) return foundation::failErrno("open " + jobsDirectory);
    // A clash with a name left by an earlier broker is not an error; another
    // random name is.
    for (int attempt = 0; attempt < 8; ++attempt) {
      uint64_t random = 0;
      auto drawn = foundation::crypto::randomBytes({reinterpret_cast<uint8_t*>(&random), sizeof random});
      if (!drawn) return std::unexpected(drawn.error());
      std::string name = "request-" + std::to_string(random) + ".json";
      Descriptor file(::openat(job.directory_.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file && errno == EEXIST) continue;
      if (!file) return foundation::failErrno("create job file");
      job.name_ = std::move(name);
      job.path_ = jobsDirectory + "/" + job.name_;
      job.file_ = std::move(file);
      // The mode is exact whatever the inherited file creation mask was.
      if (::fchmod(job.file_.get(), 0600) != 0) return foundation::failErrno("chmod job file");
      return job;
    }
    return foundation::fail("no free job file name");
  }

  JobFile(JobFile&& other) noexcept = default;
  JobFile& operator=(JobFile&&) = delete;
  JobFile(const JobFile&) = delete;
  ~JobFile() {
    file_.reset();
    if (directory_ && !name_.empty()) ::unlinkat(directory_.get(), name_.c_str(), 0);
  }

  const std::string& path() const { return path_; }

  // The request's bytes, flushed to stable storage; the file is closed after.
  foundation::Status fill(std::string_view bytes) {
    if (auto wrote = writeAll(file_.get(), bytes); !wrote) return wrote;
    if (::fsync(file_.get()) != 0) return foundation::failErrno("sync job file");
    return file_.close();
  }

 private:
  JobFile() = default;
  Descriptor directory_;
  Descriptor file_;
  std::string name_;
  std::string path_;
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
