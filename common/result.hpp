// A value-or-error return type. Errors travel as values between layers and are
// translated only at the boundaries (HTTP replies, Python exceptions).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// Marks a value as an error, so Result picks its error constructor even when T and E are the same
// type, as in Result<int, int>. in_place_index keeps the two alternatives apart.
template <class E>
struct Err {
  E error;
};
// Lets Err{code} deduce E from its argument.
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts an error of any type E can be built from, such as Err{"text"} into a Result with a
  // std::string error.
  template <class G>
  requires std::is_constructible_v<E, G> Result(Err<G> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // std::get throws std::bad_variant_access when the Result holds an error; error() does the same
  // when it holds a value.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Rvalue overloads let std::move(r).value() move the value out, as KESTROVA_TRY does with the
  // error.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success carries no value, so an empty optional means ok and the default constructor builds a
// success. error() is only for a failed Status.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G> Result(Err<G> err) : e_(E(std::move(err.error))) {}

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace common

// Returns the error of `expr` from the enclosing function when it failed.
#define KESTROVA_TRY(expr)                                                                         \
  do {                                                                                             \
    auto kestrova_try_result_ = (expr);                                                            \
    if (!kestrova_try_result_.ok()) return ::common::Err{std::move(kestrova_try_result_).error()}; \
  } while (0)
