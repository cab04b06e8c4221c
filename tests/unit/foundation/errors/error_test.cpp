/*
 * Checks that wrapping and joining errors build up the message text while keeping the system error
 * number and the ErrorIdentity of the inner errors.
 */
#include "foundation/errors/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace foundation {
namespace {

const ErrorIdentity kStopped{"stopped"};

TEST(Error, WrapKeepsIdentityAndNumber) {
  Error wrapped = Error::wrap("outer: ", Error::wrap("inner: ", Error::system(ENOENT, "open x")));
  EXPECT_EQ(wrapped.text(), "outer: inner: open x: No such file or directory");
  EXPECT_TRUE(wrapped.notFound());
  EXPECT_EQ(Error::wrap("a: ", Error("stopped", kStopped)).is(kStopped), true);
  // The same text without an identity does not match, so is compares identity rather than the
  // message.
  EXPECT_FALSE(Error("stopped").is(kStopped));
}

TEST(Error, JoinPutsNewlineAndKeepsBoth) {
  Error joined = Error::join(Error("first"), Error("second", kStopped));
  EXPECT_EQ(joined.text(), "first\nsecond");
  EXPECT_TRUE(joined.is(kStopped));
  // With neither side a system error the number is 0; the next line shows that a number on the
  // second side survives the join.
  EXPECT_EQ(joined.systemNumber(), 0);
  EXPECT_EQ(Error::join(Error("a"), Error::system(EACCES)).systemNumber(), EACCES);
}

}  // namespace
}  // namespace foundation
