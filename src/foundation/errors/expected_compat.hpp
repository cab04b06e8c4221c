/*
 * Defines std::unexpected, the unexpect tag, bad_expected_access and std::expected with a void
 * specialisation, all in namespace std, so code written against <expected> compiles unchanged. An
 * expected keeps its value or its error in an anonymous union, with a has_ flag telling which
 * member is alive. Each constructor builds exactly one member with std::construct_at, destroy()
 * ends the live one, and every assignment goes through assignFrom or a destroy-then-construct
 * sequence. The monadic operations forward to private static helpers that take the object as
 * Self&&, so one body serves the &, const& and && overloads.
 */
#pragma once
// A stand-in for std::expected where the standard library's own cannot be
// compiled: libstdc++ 12's <expected> needs a compiler that implements
// conditionally trivial special members, which clang 14 (the compiler of the
// fuzz builds) does not. It is included only when <expected> left
// __cpp_lib_expected undefined, so the g++ builds keep the real one.
//
// It covers what this code base uses of std::expected: construction from a
// value, std::unexpected or in-place arguments, copying and moving,
// observers, value_or/error_or, the monadic operations and comparisons.

#if defined(__cpp_lib_expected)
#error "expected_compat.hpp is for toolchains without std::expected"
#endif

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // Constrained so that copying an unexpected, or passing in_place, picks the other constructors
  // instead of this one.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
  // Builds E directly from the arguments.
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }
  constexpr E&& error() && noexcept { return std::move(error_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E error_;
};

// Lets fail() write std::unexpected(Error(...)) and get unexpected<Error>.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // An explicit default constructor keeps a bare {} from converting to the tag, so expected's
  // constructor overloads stay unambiguous.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access;

// The void base lets callers catch a failed value() without naming the error type.
template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected;

namespace expected_detail {
// Traits used by the constraints below to keep expected and unexpected arguments away from the
// value constructor and the value comparisons.
template <class T>
inline constexpr bool isExpected = false;
template <class T, class E>
inline constexpr bool isExpected<expected<T, E>> = true;
template <class T>
inline constexpr bool isUnexpected = false;
template <class E>
inline constexpr bool isUnexpected<unexpected<E>> = true;
}  // namespace expected_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  constexpr expected()
    requires is_default_constructible_v<T>
      : has_(true) {
    // The value is value-initialised, so expected<int, E>() holds 0.
    std::construct_at(std::addressof(value_));
  }
  // Only the member the source holds is copied; the other part of the union stays unconstructed.
  constexpr expected(const expected& other) : has_(other.has_) {
    if (has_) {
      std::construct_at(std::addressof(value_), other.value_);
    } else {
      std::construct_at(std::addressof(error_), other.error_);
    }
  }
  // Noexcept only when both members move without throwing, which lets standard containers move
  // elements instead of copying them.
  constexpr expected(expected&& other) noexcept(is_nothrow_move_constructible_v<T> &&
                                                is_nothrow_move_constructible_v<E>)
      : has_(other.has_) {
    if (has_) {
      std::construct_at(std::addressof(value_), std::move(other.value_));
    } else {
      std::construct_at(std::addressof(error_), std::move(other.error_));
    }
  }
  // Converting copy from expected<U, G>. It is explicit when either conversion is not implicit,
  // and it reads the source through its public observers.
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, const U&> &&
             is_constructible_v<E, const G&>)
  constexpr explicit(!is_convertible_v<const U&, T> || !is_convertible_v<const G&, E>)
      expected(const expected<U, G>& other)
      : has_(other.has_value()) {
    if (has_) {
      std::construct_at(std::addressof(value_), *other);
    } else {
      std::construct_at(std::addressof(error_), other.error());
    }
  }
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, U> && is_constructible_v<E, G>)
  constexpr explicit(!is_convertible_v<U, T> || !is_convertible_v<G, E>) expected(expected<U, G>&& other)
      : has_(other.has_value()) {
    if (has_) {
      std::construct_at(std::addressof(value_), std::move(*other));
    } else {
      std::construct_at(std::addressof(error_), std::move(other.error()));
    }
  }
  // Builds a value from anything T accepts; the exclusions send tags, expecteds and unexpecteds to
  // their own constructors. For Result<std::vector<uint8_t>>, return out; lands here.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !expected_detail::isExpected<remove_cvref_t<U>> &&
             !expected_detail::isUnexpected<remove_cvref_t<U>> && is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& value) : has_(true) {
    std::construct_at(std::addressof(value_), std::forward<U>(value));
  }
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e) : has_(false) {
    std::construct_at(std::addressof(error_), e.error());
  }
  // return fail(...) lands here: the Error is moved out of the unexpected into error_.
  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e) : has_(false) {
    std::construct_at(std::addressof(error_), std::move(e).error());
  }
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : has_(true) {
    std::construct_at(std::addressof(value_), std::forward<Args>(args)...);
  }
  // Builds the error in place from the arguments, e.g. expected<int, Error>(unexpect, "text").
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(std::addressof(error_), std::forward<Args>(args)...);
  }

  // User-provided, so an expected is never trivially destructible, whatever T and E are.
  constexpr ~expected() { destroy(); }

  constexpr expected& operator=(const expected& other) {
    // The self check avoids assigning a member from itself, which for a move would be a self-move.
    if (this != &other) assignFrom(other);
    return *this;
  }
  constexpr expected& operator=(expected&& other) noexcept(is_nothrow_move_constructible_v<T> &&
                                                           is_nothrow_move_constructible_v<E>) {
    if (this != &other) assignFrom(std::move(other));
    return *this;
  }
  template <class U = T>
    requires(!expected_detail::isExpected<remove_cvref_t<U>> &&
             !expected_detail::isUnexpected<remove_cvref_t<U>> && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& value) {
    if (has_) {
      value_ = std::forward<U>(value);
    } else {
      // When an error is held it is destroyed first, and has_ flips only once the value has been
      // constructed.
      destroy();
      std::construct_at(std::addressof(value_), std::forward<U>(value));
      has_ = true;
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    // destroy() reads has_ before it changes, so whichever member is alive is ended before error_
    // is built.
    destroy();
    std::construct_at(std::addressof(error_), e.error());
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    destroy();
    std::construct_at(std::addressof(error_), std::move(e).error());
    has_ = false;
    return *this;
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    destroy();
    std::construct_at(std::addressof(value_), std::forward<Args>(args)...);
    has_ = true;
    return value_;
  }

  // None of these observers check has_. Calling them on an expected that holds an error is
  // undefined; value() is the checked way.
  constexpr const T* operator->() const noexcept { return std::addressof(value_); }
  constexpr T* operator->() noexcept { return std::addressof(value_); }
  constexpr const T& operator*() const& noexcept { return value_; }
  constexpr T& operator*() & noexcept { return value_; }
  constexpr const T&& operator*() const&& noexcept { return std::move(value_); }
  constexpr T&& operator*() && noexcept { return std::move(value_); }
  // Explicit, so if (!status) works but an expected does not silently become a bool elsewhere.
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }

  constexpr const T& value() const& {
    // The thrown exception carries a copy of the error; the rvalue overload moves it instead.
    if (!has_) throw bad_expected_access<E>(error_);
    return value_;
  }
  constexpr T& value() & {
    if (!has_) throw bad_expected_access<E>(error_);
    return value_;
  }
  constexpr T&& value() && {
    if (!has_) throw bad_expected_access<E>(std::move(error_));
    return std::move(value_);
  }
  // Precondition: has_value() is false; with a value present this reads an inactive union member.
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    // The fallback is converted with static_cast, so an explicit conversion to T is accepted.
    return has_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_ ? std::move(value_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class G = E>
  constexpr E error_or(G&& fallback) const& {
    // Reversed sense: the fallback is returned when a value is present.
    return has_ ? static_cast<E>(std::forward<G>(fallback)) : error_;
  }

  // Each overload passes *this with its own value category, so the && forms move the value or
  // error into f or into the result.
  template <class F>
  constexpr auto and_then(F&& f) & {
    return andThen(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    return andThen(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    return andThen(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) & {
    return transformValue(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    return transformValue(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    return transformValue(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) & {
    return orElse(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    return orElse(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    return orElse(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) & {
    return transformError(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    return transformError(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    return transformError(std::move(*this), std::forward<F>(f));
  }

  // Two expecteds are equal when both hold values that compare equal, or both hold errors that
  // compare equal; a value never equals an error.
  template <class T2, class E2>
    requires(!is_void_v<T2>)
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // A plain value compares unequal to any expected that holds an error; the constraint keeps this
  // overload from catching expected and unexpected operands.
  template <class T2>
    requires(!expected_detail::isExpected<T2> && !expected_detail::isUnexpected<T2>)
  friend constexpr bool operator==(const expected& x, const T2& value) {
    return x.has_value() && *x == value;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // f must return an expected whose error type E converts into. On an error, f is not called and
  // the error is forwarded with Self's value category.
  template <class Self, class F>
  static constexpr auto andThen(Self&& self, F&& f) {
    using R = remove_cvref_t<invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    if (self.has_value()) return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    return R(unexpect, std::forward<Self>(self).error());
  }
  // Wraps f's result in expected<U, E>. For a void result, f is still called and an empty success
  // is returned.
  template <class Self, class F>
  static constexpr auto transformValue(Self&& self, F&& f) {
    using U = remove_cv_t<invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    using R = expected<U, E>;
    if (!self.has_value()) return R(unexpect, std::forward<Self>(self).error());
    if constexpr (is_void_v<U>) {
      std::invoke(std::forward<F>(f), *std::forward<Self>(self));
      return R();
    } else {
      return R(in_place, std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
    }
  }
  // The reverse of andThen: a held value is copied or moved into f's result type, which must
  // accept in_place and the value.
  template <class Self, class F>
  static constexpr auto orElse(Self&& self, F&& f) {
    using R = remove_cvref_t<invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    if (self.has_value()) return R(in_place, *std::forward<Self>(self));
    return std::invoke(std::forward<F>(f), std::forward<Self>(self).error());
  }
  // Keeps the value and maps only the error, so the result type is expected<T, G> with G taken
  // from f.
  template <class Self, class F>
  static constexpr auto transformError(Self&& self, F&& f) {
    using G = remove_cv_t<invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    using R = expected<T, G>;
    if (self.has_value()) return R(in_place, *std::forward<Self>(self));
    return R(unexpect, std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  // If both hold the same kind, the live member is assigned in place. Otherwise the live member is
  // destroyed, the other side's member is constructed, and then the flag is copied. Other&&
  // decides between copy and move as the caller chose.
  template <class Other>
  constexpr void assignFrom(Other&& other) {
    if (has_ && other.has_) {
      value_ = std::forward<Other>(other).value_;
    } else if (!has_ && !other.has_) {
      error_ = std::forward<Other>(other).error_;
    } else {
      destroy();
      if (other.has_) {
        std::construct_at(std::addressof(value_), std::forward<Other>(other).value_);
      } else {
        std::construct_at(std::addressof(error_), std::forward<Other>(other).error_);
      }
      has_ = other.has_;
    }
  }
  // Correct only while has_ names the live member, which is why every path changes has_ after
  // constructing.
  constexpr void destroy() {
    if (has_) {
      std::destroy_at(std::addressof(value_));
    } else {
      std::destroy_at(std::addressof(error_));
    }
  }

  // Every expected instantiation may reach the private members of any other.
  template <class, class>
  friend class expected;

  // With non-trivial members, the union's own special members are deleted, so the class defines
  // all of them and starts no member by default.
  union {
    T value_;
    E error_;
  };
  // True: value_ is alive; false: error_ is alive.
  bool has_;
};

// Same scheme with no value member: has_ true means nothing in the union is alive, and false means
// error_ is.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // Default construction is success, which is what return {}; in randomBytes produces.
  constexpr expected() noexcept : has_(true) {}
  constexpr expected(const expected& other) : has_(other.has_) {
    if (!has_) std::construct_at(std::addressof(error_), other.error_);
  }
  constexpr expected(expected&& other) noexcept(is_nothrow_move_constructible_v<E>) : has_(other.has_) {
    if (!has_) std::construct_at(std::addressof(error_), std::move(other.error_));
  }
  // Converts from expected<void, G> for a different error type G; only the error, if any, is
  // copied.
  template <class U, class G>
    requires(is_void_v<U> && !is_same_v<G, E> && is_constructible_v<E, const G&>)
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const expected<U, G>& other)
      : has_(other.has_value()) {
    if (!has_) std::construct_at(std::addressof(error_), other.error());
  }
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e) : has_(false) {
    std::construct_at(std::addressof(error_), e.error());
  }
  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e) : has_(false) {
    std::construct_at(std::addressof(error_), std::move(e).error());
  }
  constexpr explicit expected(in_place_t) noexcept : has_(true) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(std::addressof(error_), std::forward<Args>(args)...);
  }

  constexpr ~expected() {
    if (!has_) std::destroy_at(std::addressof(error_));
  }

  constexpr expected& operator=(const expected& other) {
    if (this != &other) assignFrom(other);
    return *this;
  }
  constexpr expected& operator=(expected&& other) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &other) assignFrom(std::move(other));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    // An existing error is destroyed first; from success there is nothing to end.
    if (!has_) std::destroy_at(std::addressof(error_));
    std::construct_at(std::addressof(error_), e.error());
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    if (!has_) std::destroy_at(std::addressof(error_));
    std::construct_at(std::addressof(error_), std::move(e).error());
    has_ = false;
    return *this;
  }

  // Resets to success, ending any held error.
  constexpr void emplace() noexcept {
    if (!has_) std::destroy_at(std::addressof(error_));
    has_ = true;
  }

  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }
  // Does nothing, whatever the state; value() is the checked form.
  constexpr void operator*() const noexcept {}
  constexpr void value() const& {
    if (!has_) throw bad_expected_access<E>(error_);
  }
  constexpr void value() && {
    if (!has_) throw bad_expected_access<E>(std::move(error_));
  }
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  template <class G = E>
  constexpr E error_or(G&& fallback) const& {
    return has_ ? static_cast<E>(std::forward<G>(fallback)) : error_;
  }

  // f takes no arguments; R must be an expected that can be built from unexpect and this error.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(unexpect, error_);
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(unexpect, std::move(error_));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F>>;
    using R = expected<U, E>;
    if (!has_) return R(unexpect, error_);
    if constexpr (is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return R();
    } else {
      return R(in_place, std::invoke(std::forward<F>(f)));
    }
  }
  // On success R() is returned, so f's result type must default-construct to success.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const E&>>;
    if (has_) return R();
    return std::invoke(std::forward<F>(f), error_);
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F, E&&>>;
    if (has_) return R();
    return std::invoke(std::forward<F>(f), std::move(error_));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    using R = expected<void, G>;
    if (has_) return R();
    return R(unexpect, std::invoke(std::forward<F>(f), error_));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = remove_cv_t<invoke_result_t<F, E&&>>;
    using R = expected<void, G>;
    if (has_) return R();
    return R(unexpect, std::invoke(std::forward<F>(f), std::move(error_)));
  }

  // Equal when both succeeded, or when both failed with equal errors.
  template <class T2, class E2>
    requires is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // Example: this holds an error and other succeeded, so the error is destroyed and has_ becomes
  // true with nothing constructed.
  template <class Other>
  constexpr void assignFrom(Other&& other) {
    if (!has_ && !other.has_) {
      error_ = std::forward<Other>(other).error_;
      return;
    }
    if (!has_) std::destroy_at(std::addressof(error_));
    if (!other.has_) std::construct_at(std::addressof(error_), std::forward<Other>(other).error_);
    has_ = other.has_;
  }

  // Only error_ can be alive; nothing is stored for success.
  union {
    E error_;
  };
  bool has_;
};

}  // namespace std
