/*
 * This file reads the socket-activation variables and hands over the descriptors under one name.
 * LISTEN_PID must be decimal and equal this process's id, and LISTEN_FDS must be decimal and at
 * most 1024. LISTEN_FDNAMES is copied, and all three variables are then erased before any
 * descriptor is touched, so a second call gets ESRCH. Every passed descriptor is made
 * close-on-exec. Matching ones are counted with named, gathered into a malloc'd array, and the
 * rest are closed.
 */
#include "updater_daemon/linux/activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace updater_daemon {
namespace {

// First descriptor of the protocol, and a bound well above any real use.
constexpr int kFirstDescriptor = 3;
constexpr long kMaximumDescriptors = 1024;

// Plain decimal only: no sign, no spaces, no empty text, bounded.
bool decimal(const char* text, long maximum, long* value) {
  // Missing or empty text fails, so an unset variable is refused here rather than read as 0.
  if (text == nullptr || *text == '\0') return false;
  long result = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    result = result * 10 + (*c - '0');
    // With a maximum of 1024, "1025" fails on its last digit. Leading zeros are not refused:
    // "0003" reads as 3.
    if (result > maximum) return false;
  }
  *value = result;
  return true;
}

void forget_variables() {
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
}

// The name of descriptor `index` in the colon-separated list, compared with
// `name`; a missing list names every descriptor "unknown".
bool named(const char* names, long index, const char* name) {
  if (names == nullptr) return std::strcmp(name, "unknown") == 0;
  const char* start = names;
  // Each pass skips past one colon. For "a:b:c" and index 2, start ends at "c". A list with too
  // few colons yields false.
  for (long i = 0; i < index; ++i) {
    start = std::strchr(start, ':');
    if (start == nullptr) return false;
    ++start;
  }
  const char* end = std::strchr(start, ':');
  std::size_t length = end == nullptr ? std::strlen(start) : static_cast<std::size_t>(end - start);
  // Lengths are compared before bytes, so a stored name that only begins with `name` does not
  // match.
  return length == std::strlen(name) && std::memcmp(start, name, length) == 0;
}

long name_count(const char* names) {
  // The count starts at 1 because n colons separate n+1 names; an empty list counts as one empty
  // name.
  long count = 1;
  for (const char* c = names; *c != '\0'; ++c) {
    if (*c == ':') ++count;
  }
  return count;
}

}  // namespace

int activate_socket(const char* name, int** descriptors, std::size_t* count) {
  if (name == nullptr || descriptors == nullptr || count == nullptr) return EINVAL;
  long pid = 0;
  if (!decimal(std::getenv("LISTEN_PID"), LONG_MAX, &pid) || pid != static_cast<long>(getpid())) {
    return ESRCH;
  }
  long total = 0;
  bool counted = decimal(std::getenv("LISTEN_FDS"), kMaximumDescriptors, &total);
  const char* names = std::getenv("LISTEN_FDNAMES");
  // Copy the names before the variables go away.
  char* names_copy = names == nullptr ? nullptr : strdup(names);
  forget_variables();
  // A bad count reports EINVAL. A good count whose name copy failed reports ENOMEM.
  if (!counted || (names != nullptr && names_copy == nullptr)) {
    std::free(names_copy);
    return counted ? ENOMEM : EINVAL;
  }
  // A name list with a different number of entries than LISTEN_FDS is refused, except when the
  // count is 0.
  if (names_copy != nullptr && name_count(names_copy) != total && total != 0) {
    std::free(names_copy);
    return EINVAL;
  }
  // Every descriptor is marked close-on-exec before any is kept or closed, so neither kind can
  // reach a spawned program.
  for (long i = 0; i < total; ++i) {
    int descriptor = kFirstDescriptor + static_cast<int>(i);
    int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0 || fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) {
      std::free(names_copy);
      return EBADF;
    }
  }
  std::size_t matching = 0;
  for (long i = 0; i < total; ++i) {
    if (named(names_copy, i, name)) ++matching;
  }
  int* result = matching == 0 ? nullptr : static_cast<int*>(std::malloc(matching * sizeof(int)));
  if (matching != 0 && result == nullptr) {
    std::free(names_copy);
    return ENOMEM;
  }
  std::size_t taken = 0;
  for (long i = 0; i < total; ++i) {
    int descriptor = kFirstDescriptor + static_cast<int>(i);
    if (named(names_copy, i, name)) {
      result[taken++] = descriptor;
    } else {
      close(descriptor);
    }
  }
  std::free(names_copy);
  // With no match, result is null and nothing was allocated, so there is nothing to free.
  if (taken == 0) return ENOENT;
  *descriptors = result;
  *count = taken;
  return 0;
}

}  // namespace updater_daemon
