#pragma once
// Socket reads and writes bounded by a deadline (internal to the HTTP layer).

#include <sys/types.h>

#include "foundation/http/http.hpp"

namespace foundation::http::detail {

// Waits until fd is ready for `events` or the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline);
// Reads what is available (at most size bytes) before the deadline: >0 bytes,
// 0 at the end of the stream, -1 on error or time-out.
ssize_t readSome(int fd, char* data, size_t size, Clock::time_point deadline);
// Writes everything before the deadline.
bool writeAll(int fd, std::string_view bytes, Clock::time_point deadline);
std::string_view reasonPhrase(int status);
bool equalFold(std::string_view a, std::string_view b);

}  // namespace foundation::http::detail
