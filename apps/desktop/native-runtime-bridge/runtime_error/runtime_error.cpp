/*
 * Builds, enriches and reads back the errors of the runtime checks. An IoError pairs a kind with a
 * body such as an OS error, a message, a RuntimeCheckError or a Diagnosed. with_check, with_reason
 * and with_check_denied turn the body they receive into a Diagnosed and fill in only a check or
 * reason that is still empty, so the one set closest to the failure survives on the way up. The
 * classifying and text functions then read either form.
 */
#include "runtime_error/runtime_error.hpp"

#include <array>
#include <cstdio>

#include "platform/error_kind.hpp"

namespace vorn::runtime {
namespace {

struct CodeRow {
  std::string_view text;
  std::string_view name;
  ErrorKind kind;
};

// Rows are found by the code's numeric value, so they must stand in the enumeration's order.
// Moving a row alone would still compile but give codes the text, name and kind of others.
constexpr std::array<CodeRow, kRuntimeCheckCodeCount> kCodes = {{
    {"runtime.install_unprotected", "InstallUnprotected", ErrorKind::PermissionDenied},
    {"runtime.path_redirected", "PathRedirected", ErrorKind::PermissionDenied},
    {"runtime.payload_missing", "PayloadMissing", ErrorKind::NotFound},
    {"runtime.payload_tampered", "PayloadTampered", ErrorKind::InvalidData},
    {"runtime.signature_invalid", "SignatureInvalid", ErrorKind::InvalidData},
    {"runtime.version_mismatch", "VersionMismatch", ErrorKind::InvalidData},
    {"runtime.home_unprotected", "HomeUnprotected", ErrorKind::PermissionDenied},
    {"runtime.home_repair_failed", "HomeRepairFailed", ErrorKind::PermissionDenied},
    {"runtime.registered_manual", "RegisteredManual", ErrorKind::PermissionDenied},
    {"runtime.home_registered_elsewhere", "HomeRegisteredElsewhere", ErrorKind::PermissionDenied},
    {"runtime.downgrade_refused", "DowngradeRefused", ErrorKind::PermissionDenied},
    {"runtime.unknown", "Unknown", ErrorKind::PermissionDenied},
}};

const CodeRow& row(RuntimeCheckCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Without the cast, a byte from 0x80 up would be negative where char is signed and would
        // be taken for a control byte.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[12];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {

template <class T, class F>
std::string optional_debug(const std::optional<T>& value, F&& show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

}  // namespace

std::string_view code_text(RuntimeCheckCode code) { return row(code).text; }
std::string_view code_name(RuntimeCheckCode code) { return row(code).name; }
ErrorKind kind_of(RuntimeCheckCode code) { return row(code).kind; }

IoError::IoError(platform::OsError os)
    : kind_(platform::os_error_kind(os)), body_(std::in_place_type<platform::OsError>, os) {}

// Kind and exact message must both match. Once an error has passed through diagnosed_of its
// message is gone, so it is no longer recognised here.
static bool is_refusal(const IoError& error, std::string_view text) {
  return error.kind() == ErrorKind::PermissionDenied && error.message() && *error.message() == text;
}

IoError generic_refusal() { return IoError(ErrorKind::PermissionDenied, std::string(kUnprotectedObject)); }

bool is_generic_refusal(const IoError& error) { return is_refusal(error, kUnprotectedObject); }

IoError runtime_unavailable_error() { return IoError(ErrorKind::PermissionDenied, std::string(kRuntimeUnavailable)); }

bool is_runtime_unavailable(const IoError& error) { return is_refusal(error, kRuntimeUnavailable); }

IoError runtime_error(RuntimeCheckCode code, std::string_view detail) {
  return IoError(kind_of(code), RuntimeCheckError{code, std::string(detail)});
}

IoError runtime_error_from_io(IoError err, RuntimeCheckCode code, std::optional<std::string> detail) {
  // An error that already carries a typed check is returned unchanged, and the given code and
  // detail are dropped. Otherwise only the kind is kept: the old body, an OS code included, is
  // replaced.
  if (err.check_error() || (err.diagnosed() && err.diagnosed()->typed)) return err;
  return IoError(err.kind(), RuntimeCheckError{code, std::move(detail)});
}

std::pair<ErrorKind, Diagnosed> diagnosed_of(IoError err) {
  // Read before the body is moved out, since err is spent afterwards.
  const ErrorKind kind = err.kind();
  auto body = std::move(err).take_body();
  if (auto* d = std::get_if<Diagnosed>(&body)) return {kind, std::move(*d)};
  // From the other bodies only a typed check or an OS code is carried over; a message is left
  // behind.
  Diagnosed out;
  if (auto* typed = std::get_if<RuntimeCheckError>(&body)) out.typed = std::move(*typed);
  if (auto* os = std::get_if<platform::OsError>(&body)) out.os_error = os->code;
  return {kind, std::move(out)};
}

IoError with_check(IoError err, FixedText check) {
  auto [kind, d] = diagnosed_of(std::move(err));
  // The first check stays: adding "admit.home" to an error already marked "admit.lock" keeps
  // "admit.lock".
  if (!d.check) d.check = check;
  return IoError(kind, std::move(d));
}

IoError with_reason(IoError err, FixedText reason) {
  auto [kind, d] = diagnosed_of(std::move(err));
  if (!d.reason) d.reason = reason;
  return IoError(kind, std::move(d));
}

IoError with_check_denied(IoError err, FixedText check) {
  auto [kind, d] = diagnosed_of(std::move(err));
  // The code is saved before the typed error, and its detail with it, is dropped. class_of
  // therefore still reports the class, while display_text falls back to "runtime unavailable" and
  // the diagnostics show no version tokens. A code kept by an earlier call stays when there is no
  // typed error.
  if (d.typed) d.code = d.typed->code;
  d.typed.reset();
  if (!d.check) d.check = check;
  return IoError(ErrorKind::PermissionDenied, std::move(d));
}

IoError check_failure(const IoError& cause, RuntimeCheckCode code, std::string_view detail, FixedText reason) {
  Diagnosed d;
  d.typed = RuntimeCheckError{code, std::string(detail)};
  d.reason = reason;
  if (const auto* os = cause.os_error()) d.os_error = os->code;
  // The kind is fixed here and not taken from the code's row, so PayloadMissing comes out as
  // PermissionDenied instead of NotFound.
  return IoError(ErrorKind::PermissionDenied, std::move(d));
}

RuntimeCheckCode class_of(const IoError& err) {
  if (const auto* d = err.diagnosed()) {
    if (d->typed) return d->typed->code;
    // Without a typed error, the code that with_check_denied kept decides; if that is absent too,
    // the class is Unknown.
    return d->code.value_or(RuntimeCheckCode::Unknown);
  }
  if (const auto* typed = err.check_error()) return typed->code;
  return RuntimeCheckCode::Unknown;
}

// The pointer leads into err, so it must not be used after err is gone or changed.
const RuntimeCheckError* carried_check_error(const IoError& err) {
  if (const auto* typed = err.check_error()) return typed;
  if (const auto* d = err.diagnosed(); d && d->typed) return &*d->typed;
  return nullptr;
}

std::string display_text(const RuntimeCheckError& error) {
  std::string text(code_text(error.code));
  // A downgrade refusal with both versions reads "runtime.downgrade_refused: 1.2.0 1.1.9"; without
  // a detail the code's text stands alone.
  if (error.detail) text += ": " + *error.detail;
  return text;
}

std::string display_text(const Diagnosed& diagnosed) {
  return diagnosed.typed ? display_text(*diagnosed.typed) : std::string("runtime unavailable");
}

std::string display_text(const IoError& error) {
  if (const auto* os = error.os_error()) return os->message();
  if (const auto* message = error.message()) return *message;
  if (const auto* typed = error.check_error()) return display_text(*typed);
  if (const auto* d = error.diagnosed()) return display_text(*d);
  // Reached when the error has none of the four bodies, so the kind's name is all there is to
  // show.
  return std::string(platform::error_kind_name(error.kind()));
}

std::string debug_text(const RuntimeCheckError& error) {
  return "RuntimeCheckError { code: " + std::string(code_name(error.code)) +
         ", detail: " + optional_debug(error.detail, [](const std::string& s) { return debug_quoted(s); }) + " }";
}

std::string debug_text(const Diagnosed& d) {
  const auto text = [](FixedText t) { return debug_quoted(t.view()); };
  return "Diagnosed { check: " + optional_debug(d.check, text) + ", reason: " + optional_debug(d.reason, text) +
         ", os_error: " + optional_debug(d.os_error, [](std::int32_t v) { return std::to_string(v); }) +
         ", code: " + optional_debug(d.code, [](RuntimeCheckCode c) { return std::string(code_name(c)); }) +
         ", typed: " + optional_debug(d.typed, [](const RuntimeCheckError& e) { return debug_text(e); }) + " }";
}

}  // namespace vorn::runtime
