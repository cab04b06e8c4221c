#pragma once
// Named crash points for the crash-safety tests. In a test build (QM_FAULT_POINTS)
// the process ends abruptly, as by a power loss of the process, when it reaches the
// point named by the QM_FAULT_POINT environment variable. Release builds compile
// every point to nothing, so no environment can steer them.

namespace foundation::faults {

#if defined(QM_FAULT_POINTS)
void reach(const char* name);
#else
inline void reach(const char*) {}
#endif

}  // namespace foundation::faults
