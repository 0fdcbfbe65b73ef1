#pragma once

// The one error value of the runtime's protection and lifecycle code (`IoError`),
// the runtime check codes that callers tell apart, and the diagnostic annotations a
// failure collects on its way up. The first annotation wins: a code, check name or
// reason set near the failure is never replaced further up.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "platform/error_kind.hpp"
#include "platform/files.hpp"
#include "runtime_error/fixed_text.hpp"

namespace vorn::runtime {

using platform::ErrorKind;

enum class RuntimeCheckCode : std::uint8_t {
  InstallUnprotected,
  PathRedirected,
  PayloadMissing,
  PayloadTampered,
  SignatureInvalid,
  VersionMismatch,
  HomeUnprotected,
  HomeRepairFailed,
  RegisteredManual,
  HomeRegisteredElsewhere,
  DowngradeRefused,
  Unknown,
};

inline constexpr std::size_t kRuntimeCheckCodeCount = 12;

// The text callers compare ("runtime.home_unprotected").
[[nodiscard]] std::string_view code_text(RuntimeCheckCode code);
// The enumerator's name, for debug output only.
[[nodiscard]] std::string_view code_name(RuntimeCheckCode code);
// The kind of an error made by runtime_error.
[[nodiscard]] ErrorKind kind_of(RuntimeCheckCode code);

struct RuntimeCheckError {
  RuntimeCheckCode code = RuntimeCheckCode::Unknown;
  // What the check was about (a path, a name); for DowngradeRefused the registered
  // and the installed version joined by one space.
  std::optional<std::string> detail;

  friend bool operator==(const RuntimeCheckError&, const RuntimeCheckError&) = default;
};

struct Diagnosed {
  std::optional<FixedText> check;    // the step that failed ("payload.root")
  std::optional<FixedText> reason;   // the finding ("foreign_owner", "repair_incomplete")
  std::optional<std::int32_t> os_error;
  std::optional<RuntimeCheckCode> code;  // the class of a check error whose detail was dropped
  std::optional<RuntimeCheckError> typed;

  friend bool operator==(const Diagnosed&, const Diagnosed&) = default;
};

// An error kind with exactly one body: an operating-system error, a message, a
// detail object (a RuntimeCheckError, a Diagnosed, or another module's detail type),
// or nothing.
class IoError {
 public:
  using Body = std::variant<std::monostate, platform::OsError, std::string, RuntimeCheckError, Diagnosed, std::any>;

  explicit IoError(ErrorKind kind) : kind_(kind) {}
  // The kind follows from the code.
  explicit IoError(platform::OsError os);
  IoError(ErrorKind kind, std::string message)
      : kind_(kind), body_(std::in_place_type<std::string>, std::move(message)) {}
  IoError(ErrorKind kind, RuntimeCheckError detail)
      : kind_(kind), body_(std::in_place_type<RuntimeCheckError>, std::move(detail)) {}
  IoError(ErrorKind kind, Diagnosed detail) : kind_(kind), body_(std::in_place_type<Diagnosed>, std::move(detail)) {}
  // A detail type of another module (a peer or HTTP failure), asked for by type.
  template <class T>
  [[nodiscard]] static IoError with_detail(ErrorKind kind, T detail) {
    IoError e(kind);
    e.body_.emplace<std::any>(std::move(detail));
    return e;
  }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const platform::OsError* os_error() const { return std::get_if<platform::OsError>(&body_); }
  [[nodiscard]] const std::string* message() const { return std::get_if<std::string>(&body_); }
  [[nodiscard]] const RuntimeCheckError* check_error() const { return std::get_if<RuntimeCheckError>(&body_); }
  [[nodiscard]] const Diagnosed* diagnosed() const { return std::get_if<Diagnosed>(&body_); }
  template <class T>
  [[nodiscard]] const T* detail() const {
    const auto* any = std::get_if<std::any>(&body_);
    return any ? std::any_cast<T>(any) : nullptr;
  }
  [[nodiscard]] Body take_body() && { return std::move(body_); }

 private:
  ErrorKind kind_;
  Body body_;
};

template <class T>
using IoResult = Result<T, IoError>;

// A platform call's result with its system error as an IoError.
template <class T>
[[nodiscard]] IoResult<T> from_os(Result<T, platform::OsError> result) {
  if (!result) return std::unexpected(IoError(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The generic refusal of the protection layer: an object, handle or answer of the
// system failed a check and no code of its own applies.
inline constexpr std::string_view kUnprotectedObject = "unprotected Windows runtime object";
[[nodiscard]] IoError generic_refusal();
[[nodiscard]] bool is_generic_refusal(const IoError& error);

// The refusal of the runtime operations and the client that hides its cause.
inline constexpr std::string_view kRuntimeUnavailable = "runtime unavailable";
[[nodiscard]] IoError runtime_unavailable_error();
[[nodiscard]] bool is_runtime_unavailable(const IoError& error);

// A new error of the code's kind carrying RuntimeCheckError {code, detail}.
[[nodiscard]] IoError runtime_error(RuntimeCheckCode code, std::string_view detail);

// Gives `err` a code unless it carries one already (then `err` is returned as it
// is). The new error keeps `err`'s kind and nothing else.
[[nodiscard]] IoError runtime_error_from_io(IoError err, RuntimeCheckCode code, std::optional<std::string> detail);

// The kind and the diagnostic view of an error; a message text is not kept.
[[nodiscard]] std::pair<ErrorKind, Diagnosed> diagnosed_of(IoError err);

// Names the step or the finding unless one is named already; the kind stays.
[[nodiscard]] IoError with_check(IoError err, FixedText check);
[[nodiscard]] IoError with_reason(IoError err, FixedText reason);

// Turns the failure into a refusal (PermissionDenied) that keeps the class of its
// cause but drops its detail text, which is often a path.
[[nodiscard]] IoError with_check_denied(IoError err, FixedText check);

// A refusal naming the code, detail and reason, with the cause's system error code.
[[nodiscard]] IoError check_failure(const IoError& cause, RuntimeCheckCode code, std::string_view detail,
                                    FixedText reason);

// The code the error stands for; Unknown when it carries none.
[[nodiscard]] RuntimeCheckCode class_of(const IoError& err);

// The runtime check error an error carries, bare or as the Diagnosed's typed one.
[[nodiscard]] const RuntimeCheckError* carried_check_error(const IoError& err);

// Display texts.
[[nodiscard]] std::string display_text(const RuntimeCheckError& error);
[[nodiscard]] std::string display_text(const Diagnosed& diagnosed);
[[nodiscard]] std::string display_text(const IoError& error);

// Rust-style debug quoting: the text in double quotes with quotes, backslashes and
// control characters escaped.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// Debug texts: the type name with every field, absent ones as None.
[[nodiscard]] std::string debug_text(const RuntimeCheckError& error);
[[nodiscard]] std::string debug_text(const Diagnosed& diagnosed);

}  // namespace vorn::runtime
