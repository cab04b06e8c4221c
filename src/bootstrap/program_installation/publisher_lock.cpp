// The installer lock: one privileged installation at a time, and none while
// the native package moves the machine baseline.

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "bootstrap/program_installation/program_installation.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::program_installation {

namespace files = foundation::files;
namespace paths = foundation::paths;
using foundation::fail;
using foundation::failErrno;

namespace {

// The lock file is created once, empty, with its final mode, and made
// durable with its folder; one that exists already is fine.
Status prepareLockFile(const files::Folder& systems) {
  auto created = systems.createExclusive(kInstallerLockName, 0644);
  if (!created) {
    if (created.error().systemNumber() == EEXIST) return {};
    return std::unexpected(created.error());
  }
  const std::string shown = systems.pathOf(kInstallerLockName);
  if (::fchmod(created->get(), 0644) != 0) return failErrno("chmod " + shown);
  if (::fsync(created->get()) != 0) return failErrno("fsync " + shown);
  if (auto closed = created->close(shown); !closed) return closed;
  return systems.sync();
}

}  // namespace

Result<PublisherProgramsLock> lockPublisherPrograms(const machine::MachineLocations& locations) {
  const std::string publisher = locations.publisherDirectory();
  if (auto checked = signed_programs::programNoLinks(publisher); !checked) return std::unexpected(checked.error());
  // The publisher folder and its missing parents, then the Systems folder,
  // are made from "/" one folder at a time without following a link; new
  // ones get exactly 0755 and are made durable.
  if (auto made = signed_programs::programMkdir("/", paths::clean(publisher).substr(1)); !made) {
    return std::unexpected(made.error());
  }
  const std::string systemsPath = locations.systemsProgramDirectory();
  auto systems = signed_programs::programMkdir(publisher, paths::base(systemsPath));
  if (!systems) return std::unexpected(systems.error());
  if (auto marked = signed_programs::ensureProgramMarker(systemsPath, false); !marked) {
    return std::unexpected(marked.error());
  }

  if (auto prepared = prepareLockFile(*systems); !prepared) return std::unexpected(prepared.error());
  // Read back without following a link: an empty regular file, or someone
  // else's file that is kept as it is.
  auto lockFile = systems->openForReading(kInstallerLockName);
  if (!lockFile) {
    if (lockFile.error().is(files::kNotRegular)) return fail("unknown shared installer lock retained");
    return std::unexpected(lockFile.error());
  }
  if (lockFile->status.st_size != 0) return fail("unknown shared installer lock retained");
  if (::flock(lockFile->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("shared programme lifetime is occupied");
    return failErrno("lock " + systems->pathOf(kInstallerLockName));
  }
  return PublisherProgramsLock(std::move(*systems), std::move(lockFile->fd));
}

}  // namespace bootstrap::program_installation
