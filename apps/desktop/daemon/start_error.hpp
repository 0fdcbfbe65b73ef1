#pragma once

// The failure of one daemon start attempt: a runtime check that failed (its code
// and an optional detail), or any other failure (one text).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.hpp"

namespace vorn::desktop::daemon {

// Why a start or a stop gave up: the program's exit told it to.
inline constexpr std::string_view kProgramExiting = "the program is exiting";

struct StartError {
  struct Runtime {
    std::string code;  // "runtime.payload_missing"
    std::optional<std::string> detail;
    friend bool operator==(const Runtime&, const Runtime&) = default;
  };
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Runtime, Other> failure;

  [[nodiscard]] static StartError runtime(std::string code, std::optional<std::string> detail) {
    return StartError{Runtime{std::move(code), std::move(detail)}};
  }
  [[nodiscard]] static StartError other(std::string text) { return StartError{Other{std::move(text)}}; }
  [[nodiscard]] const Runtime* as_runtime() const { return std::get_if<Runtime>(&failure); }
  [[nodiscard]] const Other* as_other() const { return std::get_if<Other>(&failure); }

  friend bool operator==(const StartError&, const StartError&) = default;
};

template <class T>
using StartResult = Result<T, StartError>;

}  // namespace vorn::desktop::daemon
