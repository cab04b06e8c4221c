// The enrollment list and the trusted-file rule shared with the broker check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "updater_daemon/updater_internal.hpp"
#include "updater_daemon/updater_locations.hpp"

namespace updater_daemon {

int open_trusted(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW); }

bool root_file(int descriptor, bool executable) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_uid != 0) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // A second name could be a path the account controls that outlives a change here.
  if (status.st_nlink != 1) return false;
  if (executable && (status.st_mode & S_IXUSR) == 0) return false;
  return true;
}

bool parse_enrollments(std::FILE* stream, Enrollments* list) {
  list->count = 0;
  // Fifteen characters and a line feed at most: a longer line is read in
  // pieces, and its first piece fails the line rule.
  char line[16];
  std::size_t count = 0;
  while (std::fgets(line, sizeof line, stream) != nullptr) {
    if (count == kMaximumEnrollments) return false;
    if (line[0] < '1' || line[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(line, &end, 10);
    if (errno != 0) return false;
    if (end[0] != '\n' || end[1] != '\0') return false;
    if (value > 0xFFFFFFFFul) return false;
    list->ids[count++] = static_cast<std::uint32_t>(value);
  }
  if (std::ferror(stream)) return false;
  if (count == 0) return false;
  list->count = count;
  return true;
}

bool load_enrollment_file(const char* path, Enrollments* list) {
  list->count = 0;
  int descriptor = open_trusted(path);
  if (descriptor < 0) return false;
  if (!root_file(descriptor, false)) {
    close(descriptor);
    return false;
  }
  std::FILE* stream = fdopen(descriptor, "r");
  if (stream == nullptr) {
    close(descriptor);
    return false;
  }
  bool loaded = parse_enrollments(stream, list);
  std::fclose(stream);
  return loaded;
}

bool load_enrollments(Enrollments* list) { return load_enrollment_file(locations::kEnrollmentPath, list); }

bool enrolled(uid_t uid, const Enrollments* list) {
  for (std::size_t i = 0; i < list->count; ++i) {
    if (list->ids[i] == uid) return true;
  }
  return false;
}

}  // namespace updater_daemon
