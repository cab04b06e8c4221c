#pragma once
// Errors are values: a fixed English text, an optional wrapped cause, an
// optional identity for the few errors callers recognise by identity, and the
// operating system's error number where one is behind it.

#include <expected>
#if !defined(__cpp_lib_expected)
// clang 14 (the fuzz builds) cannot compile libstdc++ 12's <expected>.
#include "foundation/errors/expected_compat.hpp"
#endif
#include <memory>
#include <string>
#include <string_view>

namespace foundation {

// An identity is a named tag with static storage; errors compare by address.
struct ErrorIdentity {
  const char* name;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, const ErrorIdentity& identity) : text_(std::move(text)), identity_(&identity) {}

  // An operating-system error: "<context>: <strerror(number)>" (or the bare
  // system text when the context is empty), keeping the number.
  static Error system(int number, std::string_view context = {});
  // The current errno as an operating-system error.
  static Error fromErrno(std::string_view context = {});

  // prefix + cause text; identity and error number stay recognisable.
  static Error wrap(std::string_view prefix, Error cause);
  // Two errors that both matter: texts joined by a newline; both stay
  // recognisable.
  static Error join(Error first, Error second);

  const std::string& text() const { return text_; }
  // The first operating-system error number found in this error or its causes;
  // 0 when none.
  int systemNumber() const;
  bool notFound() const;
  bool is(const ErrorIdentity& identity) const;

 private:
  std::string text_;
  const ErrorIdentity* identity_ = nullptr;
  int number_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Error> also_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> failErrno(std::string_view context = {}) {
  return std::unexpected(Error::fromErrno(context));
}

}  // namespace foundation
