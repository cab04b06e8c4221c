/*
 * Builds Error values and searches their cause chains. wrap and join keep the inner errors behind
 * shared pointers, and systemNumber and is walk cause_ before also_, depth first.
 */
#include "foundation/errors/error.hpp"

#include <cerrno>
#include <cstring>

namespace foundation {

Error Error::system(int number, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(number);
  Error error(std::move(text));
  error.number_ = number;
  return error;
}

Error Error::fromErrno(std::string_view context) { return system(errno, context); }

Error Error::wrap(std::string_view prefix, Error cause) {
  Error error(std::string(prefix) + cause.text_);
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

Error Error::join(Error first, Error second) {
  Error error(first.text_ + "\n" + second.text_);
  error.cause_ = std::make_shared<const Error>(std::move(first));
  error.also_ = std::make_shared<const Error>(std::move(second));
  return error;
}

// Example: join(Error("a"), Error::system(ENOENT, "open")) has no number of its own or in cause_,
// so ENOENT is found in also_ and notFound() is true.
int Error::systemNumber() const {
  if (number_ != 0) return number_;
  if (cause_) {
    if (int n = cause_->systemNumber()) return n;
  }
  if (also_) return also_->systemNumber();
  return 0;
}

bool Error::notFound() const { return systemNumber() == ENOENT; }

bool Error::is(const ErrorIdentity& identity) const {
  if (identity_ == &identity) return true;
  if (cause_ && cause_->is(identity)) return true;
  return also_ && also_->is(identity);
}

}  // namespace foundation
