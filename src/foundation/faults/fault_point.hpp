#pragma once
// Fault points for the crash-safety and error-path tests, compiled in test
// builds only (QM_FAULT_POINTS). Release builds compile every point to
// nothing, so no environment can steer them.
//
// Kill points: the process ends abruptly, as by a power loss of the process,
// when it reaches the point named by the QM_FAULT_POINT environment variable.
//
// Failed calls: the file layer asks before each system call whether that call
// is the one chosen to fail. The choice is the QM_FAULT_CALL environment
// variable (or testing::chooseFailedCall in the test's own process):
//   "<call>=<error>"            the first call of that kind fails
//   "<call>#<n>=<error>"        the n-th one, counted from 1
//   "<call>@<name>=<error>"     only calls on an entry whose name begins with
//                               <name> (the file's last path element)
// for example "rename@installation.json=EXDEV" or "write#3=ENOSPC". <call> is
// one of open, stat, fstat, read, write, copy, fsync, fchmod, rename, unlink,
// mkdir, symlink, readlink, close; <error> is EIO, ENOSPC, EINTR, EXDEV,
// EACCES, EPERM, ENOENT, EROFS, EDQUOT, EBUSY or a number. Exactly one call
// fails; the ones after it run normally, as a retry after the fault would.
//
// Shortened waits: a wait of seconds that a program makes before it gives up
// or uses force (a grace period, a deadline) can be shortened by an
// environment variable that names it and holds whole milliseconds, no more
// than the standard wait, so that the tests of what happens when it runs out
// need not sit through it. A value that does not parse ends the test program.

#include <chrono>
#include <string_view>

namespace foundation::faults {

#if defined(QM_FAULT_POINTS)
void reach(const char* name);
// True, with errno set to the chosen error, when this call is the one chosen
// to fail. `name` is the entry the call acts on (its last element counts).
bool failCall(const char* call, std::string_view name);
// The same for a call on an open descriptor, named by the file it is open on.
bool failCallOn(const char* call, int fd);
// The wait in force: the standard one unless `variable` shortens it.
std::chrono::milliseconds shortenedWait(const char* variable, std::chrono::milliseconds standard);
#else
inline void reach(const char*) {}
inline bool failCall(const char*, std::string_view) { return false; }
inline bool failCallOn(const char*, int) { return false; }
inline std::chrono::milliseconds shortenedWait(const char*, std::chrono::milliseconds standard) { return standard; }
#endif

namespace testing {
// Chooses the call to fail in this process ("" chooses none), as
// QM_FAULT_CALL does; counting starts afresh. Test builds only.
void chooseFailedCall(std::string_view choice);
// Whether the chosen call has failed since it was chosen.
bool chosenCallFailed();
}  // namespace testing

}  // namespace foundation::faults
