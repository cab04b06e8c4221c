/*
 * Checks LineReader on a pipe. next yields a result that is false on error and otherwise holds an
 * optional line, which is empty at the end of input. Lines lose their newline and a carriage
 * return before it, and kMaxLine bounds a line including its newline.
 */
#include "foundation/lines/line_reader.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace foundation::lines {
namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    if (write >= 0) ::close(write);
  }
  // Writes from a thread so that inputs larger than the pipe buffer work.
  void feed(std::string bytes) {
    // The thread owns the write end and closes it when done, so the reader sees the end of input.
    // Clearing write keeps the destructor from closing it twice.
    std::thread([fd = write, bytes] {
      size_t done = 0;
      while (done < bytes.size()) done += static_cast<size_t>(::write(fd, bytes.data() + done, bytes.size() - done));
      ::close(fd);
    }).detach();
    write = -1;
  }
};

TEST(LineReader, LinesCarriageReturnsAndEnd) {
  Pipe pipe;
  pipe.feed("first\r\nsecond\n\nlast");
  LineReader reader(pipe.read);
  EXPECT_EQ(**reader.next(), "first");
  EXPECT_EQ(**reader.next(), "second");
  EXPECT_EQ(**reader.next(), "");
  EXPECT_EQ(**reader.next(), "last");
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(LineReader, LineLimitCountsItsEnd) {
  Pipe fits;
  fits.feed(std::string(LineReader::kMaxLine - 1, 'x') + "\nnext\n");
  LineReader fitting(fits.read);
  EXPECT_EQ((*fitting.next())->size(), LineReader::kMaxLine - 1);
  EXPECT_EQ(**fitting.next(), "next");

  Pipe over;
  over.feed(std::string(LineReader::kMaxLine, 'x') + "\n");
  LineReader tooLong(over.read);
  // kMaxLine characters plus a newline exceed the limit by one and fail, and the reader keeps
  // failing after that.
  EXPECT_FALSE(tooLong.next());
  EXPECT_FALSE(tooLong.next());
}

}  // namespace
}  // namespace foundation::lines
