// A value or a failure code: how routines report the snake_case codes that cross a boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace corvane {

// The failure side of a Result: a short snake_case code such as "invalid" or "unavailable".
struct Failure {
  std::string code;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure.code)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only when ok().
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// Success without a value, or a failure code.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace corvane
