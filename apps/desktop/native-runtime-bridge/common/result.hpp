#pragma once

// Errors are values. Every fallible operation returns Result<T, E>; nothing throws
// across a module boundary.

#include <expected>
#include <string>
#include <utility>

namespace vorn {

// The common error record: a dotted lower-case code naming area and reason, and a
// fixed English message. Internal refusals leave the code empty and carry a plain
// lower-case sentence.
struct Error {
  std::string code;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected<Error>(Error{std::move(code), std::move(message)});
}

inline std::unexpected<Error> fail_msg(std::string message) {
  return std::unexpected<Error>(Error{{}, std::move(message)});
}

}  // namespace vorn

// Propagates the error of an expression that yields a Result; evaluates to its value.
// Uses a GNU statement expression (g++ and clang both support it); __extension__
// keeps -Wpedantic quiet about it.
#define VORN_TRY(expr)                                          \
  __extension__({                                                            \
    auto&& vorn_try_result_ = (expr);                           \
    if (!vorn_try_result_) {                                    \
      return std::unexpected(std::move(vorn_try_result_).error()); \
    }                                                           \
    std::move(vorn_try_result_).value();                        \
  })

// The same for a Result<void>.
#define VORN_TRY_VOID(expr)                                     \
  do {                                                          \
    auto&& vorn_try_result_ = (expr);                           \
    if (!vorn_try_result_) {                                    \
      return std::unexpected(std::move(vorn_try_result_).error()); \
    }                                                           \
  } while (false)
