#pragma once
// Result<T, E>: a value or an error, the one way every layer reports expected
// failures (no exceptions for them). Modelled on std::expected, which this
// toolchain only offers in C++23 mode.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

// Laid out by hand: clang-format 14 runs requires-clauses into the
// declarations they constrain, and the accessors read best one to a line.
// clang-format off
namespace devlink {

// Wraps an error so that constructing a Result from it is never ambiguous,
// even when T and E are the same type.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Like std::expected: a default-constructed value (Asio's co_spawn needs it).
  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::decay_t<U>, Result>) &&
             (!std::is_same_v<std::decay_t<U>, Failure<E>>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return *std::get_if<0>(&state_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&state_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&state_)); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&state_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&state_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&state_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&state_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<std::monostate, E> state_;
};

}  // namespace devlink
// clang-format on
