#pragma once
// The daemon's internal steps, visible to its unit tests. Plain POSIX: fixed
// buffers, error numbers, no allocation on the request path.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace updater_daemon {

inline constexpr std::size_t kMaximumEnrollments = 64;
// Both the frame and the reply are bounded by this deadline, measured from the
// moment the peer was admitted (frame) or the reply was ready (reply).
inline constexpr std::int64_t kSocketDeadlineMilliseconds = 5000;
// The deadline in force. Test builds (QM_FAULT_POINTS) take a shorter one from
// QM_TEST_SOCKET_DEADLINE_MS (whole milliseconds, 1 to the standard deadline;
// any other value ends the program), so that their tests of a client that
// never finishes need not wait five seconds. Release builds have no such
// variable.
std::int64_t socket_deadline_milliseconds();

// Fixed at start from the enrollment file, in file order, duplicates kept.
struct Enrollments {
  std::uint32_t ids[kMaximumEnrollments];
  std::size_t count;
};

// SOCK_STREAM (option length exactly 4) and an AF_UNIX local name.
bool local_stream(int descriptor);
// Bound to exactly the fixed socket path (an abstract or unnamed socket never
// matches).
bool expected_updater_path(int descriptor);
// SO_ACCEPTCONN reads non-zero with option length 4.
bool listening(int descriptor);

// Monotonic milliseconds; -1 if the clock cannot be read.
std::int64_t milliseconds();
// Waits until the descriptor reports one of `events` or the deadline passes.
// 0 when ready; ETIMEDOUT; EIO when the clock fails; EPIPE when only other
// events (such as a hang-up) were reported; a poll error's number.
int update_wait(int descriptor, short events, std::int64_t deadline);

// Opens a file that must be trusted: read-only, non-blocking, close-on-exec,
// without following a final symbolic link. -1 with errno on failure.
int open_trusted(const char* path);
// Regular, owned by root, neither group- nor other-writable, exactly one hard
// link, and owner-executable when `executable` is asked for.
bool root_file(int descriptor, bool executable);

// Reads enrollment lines from a stream by the file's rules; false (and count 0)
// when any line is bad, a 65th line appears, the stream fails, or no id was read.
bool parse_enrollments(std::FILE* stream, Enrollments* list);
// Opens `path` by the trusted-file rule and parses it.
bool load_enrollment_file(const char* path, Enrollments* list);
// The fixed enrollment file.
bool load_enrollments(Enrollments* list);
bool enrolled(uid_t uid, const Enrollments* list);

// Handles one accepted connection completely; never replies on a failure.
void serve(int connection, const Enrollments* list);

}  // namespace updater_daemon
