// A value or a failure, in the shape of std::expected (which C++20 lacks).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Unexpected<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool hasValue() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return hasValue(); }

  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  E& error() & { return *std::get_if<1>(&state_); }
  const E& error() const& { return *std::get_if<1>(&state_); }
  E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, E> state_;
};

// Success carries nothing: Result<void, E>.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Unexpected<F> failure) : failure_(std::in_place_index<1>, std::move(failure.error)) {}

  bool hasValue() const noexcept { return failure_.index() == 0; }
  explicit operator bool() const noexcept { return hasValue(); }

  E& error() & { return *std::get_if<1>(&failure_); }
  const E& error() const& { return *std::get_if<1>(&failure_); }
  E&& error() && { return std::move(*std::get_if<1>(&failure_)); }

 private:
  std::variant<std::monostate, E> failure_;
};

}  // namespace velmora

// Early return of the failure of an expression yielding a Result.
#define VELMORA_TRY(expr)                                  \
  do {                                                     \
    auto velmoraTryResult_ = (expr);                       \
    if (!velmoraTryResult_.hasValue())                     \
      return ::velmora::fail(std::move(velmoraTryResult_).error()); \
  } while (0)

// Declares `name` holding the value of an expression yielding a Result, or
// returns its failure early.
#define VELMORA_TRY_ASSIGN(name, expr)                                           \
  auto velmoraAssign_##name = (expr);                                            \
  if (!velmoraAssign_##name.hasValue())                                          \
    return ::velmora::fail(std::move(velmoraAssign_##name).error());             \
  auto name = std::move(velmoraAssign_##name).value()
