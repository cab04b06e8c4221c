#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"

namespace bootstrap::bundles {

using foundation::Error;
using foundation::fail;
using foundation::failErrno;
namespace files = foundation::files;

namespace {

constexpr size_t kBufferBytes = 4 << 20;

bool sameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The source as it was opened must still be the same file, with the declared
// size and the same modification time.
bool sourceUnchanged(const struct stat& now, const struct stat& opened, int64_t size) {
  return files::FileId::of(now) == files::FileId::of(opened) && now.st_size == size && sameTime(now, opened);
}

// The SHA-256 of the next `count` bytes of the descriptor; a file that ends
// early gives `shortRead`.
Result<foundation::crypto::Sha256Digest> hashPrefix(int fd, int64_t count, std::string_view shortRead) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferBytes]);
  foundation::crypto::Sha256 hasher;
  auto read = files::readEach(fd, std::span<uint8_t>(buffer.get(), kBufferBytes), count,
                              [&](std::span<const uint8_t> piece) { hasher.update(piece); });
  if (!read) return std::unexpected(read.error());
  if (*read < count) return fail(std::string(shortRead));
  return hasher.finish();
}

// Where the copy continues: a new partial file, or one left by an interrupted
// copy after proving that what it holds is a prefix of the source (whose
// handle is then positioned at the end of that prefix).
struct Continuation {
  files::Fd output;
  int64_t copied = 0;
};

Result<Continuation> continuation(const files::Folder& folder, const std::string& partial, const File& member,
                                  int input, bool privatePartial) {
  Continuation next;
  auto partialStatus = folder.status(partial);
  if (!partialStatus) {
    if (!partialStatus.error().notFound()) return std::unexpected(partialStatus.error());
    // Owner read and write while incomplete, whatever the member's mode, so an
    // interrupted copy of a read-only member can still be continued.
    const mode_t partialMode = privatePartial ? 0600 : (member.mode & 07777) | 0600;
    auto created = folder.createExclusive(partial, partialMode);
    if (!created) return std::unexpected(created.error());
    next.output = std::move(*created);
    if (auto set = files::setMode(next.output.get(), partialMode, folder.pathOf(partial)); !set) {
      return std::unexpected(set.error());
    }
    return next;
  }
  if (!S_ISREG(partialStatus->st_mode) || partialStatus->st_size > member.size) {
    return fail("unknown interrupted copy preserved");
  }
  next.copied = partialStatus->st_size;
  auto prefix = folder.openForReading(partial);
  if (!prefix) {
    if (prefix.error().is(files::kNotRegular)) return fail("interrupted copy changed");
    return std::unexpected(prefix.error());
  }
  if (files::FileId::of(prefix->status) != files::FileId::of(*partialStatus)) return fail("interrupted copy changed");
  auto written = hashPrefix(prefix->fd.get(), next.copied, "interrupted copy changed");
  if (!written) return std::unexpected(written.error());
  auto original = hashPrefix(input, next.copied, "native copy source changed");
  if (!original) return std::unexpected(original.error());
  if (*written != *original) return fail("interrupted copy prefix differs; preserved");
  if (next.copied == member.size) {
    // Already complete: it is finished through the handle it was read with,
    // never reopened for writing (a read-only member's mode may forbid that).
    next.output = std::move(prefix->fd);
    return next;
  }
  auto output = folder.openForWriting(partial);
  if (!output) return std::unexpected(output.error());
  struct stat appendStatus{};
  if (::fstat(output->get(), &appendStatus) != 0 || files::FileId::of(appendStatus) != files::FileId::of(*partialStatus) ||
      appendStatus.st_size != next.copied) {
    return fail("interrupted copy changed");
  }
  if (::lseek(output->get(), next.copied, SEEK_SET) != next.copied) return failErrno("seek " + folder.pathOf(partial));
  next.output = std::move(*output);
  return next;
}

}  // namespace

Status copyVerified(const files::Entry& source, const files::Entry& destination, const File& member,
                    const CopyOptions& options) {
  const files::Folder& folder = destination.folder;
  if (member.isLink()) return folder.makeLink(member.link, destination.name);
  if (member.size < 0) return fail("invalid native copy size");

  // A destination already in place counts as done when it holds exactly the
  // declared bytes; anything else there is never touched.
  auto status = folder.status(destination.name);
  if (status) {
    if (S_ISREG(status->st_mode) && status->st_size == member.size) {
      auto sum = records::digest(folder, destination.name);
      if (sum && *sum == member.sha256) return {};
    }
    return fail("existing installation member differs");
  }
  if (!status.error().notFound()) return std::unexpected(status.error());

  // The source is opened without following a link and proved to be a regular
  // file of the declared size before anything is read; the same handle is
  // read to the end, so no later swap of the name can change what is copied.
  auto input = source.folder.openForReading(source.name);
  if (!input) {
    if (input.error().is(files::kNotRegular)) return fail("native copy source differs");
    return std::unexpected(input.error());
  }
  const struct stat opened = input->status;
  if (opened.st_size != member.size) return fail("native copy source differs");
  ::posix_fadvise(input->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::string partial = destination.name + std::string(kPartialSuffix);
  auto next = continuation(folder, partial, member, input->fd.get(), options.privatePartial);
  if (!next) return std::unexpected(next.error());
  files::Fd& output = next->output;

  std::optional<Error> failure;
  auto chunk = [] { foundation::faults::reach("copy-verified-chunk"); };
  if (auto moved = files::copyBytes(input->fd.get(), output.get(), member.size - next->copied, chunk); !moved) {
    failure = moved.error().is(files::kShortSource) ? Error("native copy source changed") : moved.error();
  }
  if (!failure) {
    // Nothing may follow the declared size.
    auto extra = files::readBounded(input->fd.get(), 0, 1);
    if (!extra || !extra->empty()) failure = Error("native copy source grew");
  }
  if (!failure) {
    struct stat after{};
    if (::fstat(input->fd.get(), &after) != 0 || !sourceUnchanged(after, opened, member.size)) {
      failure = Error("native copy source changed");
    }
  }
  // Only a complete copy gets the member's exact mode; an incomplete one keeps
  // the owner's write access so that it can be continued.
  const std::string shown = folder.pathOf(partial);
  if (!failure && !options.privatePartial) {
    if (auto set = files::setMode(output.get(), member.mode & 07777, shown); !set) failure = set.error();
  }
  // A private partial is flushed once, after it was proved and given its
  // mode, just before the rename.
  if (!failure && !options.privatePartial) {
    if (auto flushed = files::flushFile(output.get(), shown); !flushed) failure = flushed.error();
  }
  if (auto closed = output.close(shown); !closed && !failure) failure = closed.error();
  if (failure) return fail(std::move(*failure));

  // What was written is read back: a regular file of exactly the declared
  // size whose digest is the declared one.
  auto written = folder.openForReading(partial);
  if (!written) {
    if (written.error().is(files::kNotRegular) || written.error().notFound()) return fail("copied file size differs");
    return std::unexpected(written.error());
  }
  if (written->status.st_size != member.size) return fail("copied file size differs");
  auto sum = records::digest(*written);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != member.sha256) return fail("copied file checksum differs");
  if (options.privatePartial) {
    if (auto set = files::setMode(written->fd.get(), member.mode & 07777, shown); !set) return set;
    if (auto flushed = files::flushFile(written->fd.get(), shown); !flushed) return flushed;
  }

  if (auto appeared = folder.status(destination.name); appeared || !appeared.error().notFound()) {
    return fail("native copy destination appeared; retained");
  }
  if (auto renamed = folder.rename(partial, folder, destination.name); !renamed) return renamed;
  if (!options.flushFolder) return {};
  return folder.sync();
}

Status flushDestinationFolders(const std::vector<files::Entry>& destinations) {
  std::set<std::string, std::less<>> flushed;
  for (const files::Entry& destination : destinations) {
    if (!flushed.insert(destination.folder.path()).second) continue;
    if (auto synced = destination.folder.sync(); !synced) return synced;
  }
  return {};
}

Status copyVerified(const std::string& source, const std::string& destination, const File& member) {
  auto to = files::entryAt(destination);
  if (!to) return std::unexpected(to.error());
  if (member.isLink()) return copyVerified(*to, *to, member);
  auto from = files::entryAt(source);
  if (!from) return std::unexpected(from.error());
  return copyVerified(*from, *to, member);
}

}  // namespace bootstrap::bundles
