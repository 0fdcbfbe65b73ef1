/*
 * Turns a failed engine check into the text an SDK client is shown, and turns low-level errors
 * into such failures. Seven kinds have a fixed text found by the kind's numeric value. An
 * unexpected file gets a built text instead, because it carries a name from the disk, which is
 * first decoded, filtered and cut to length.
 */
#include "sdk_engine/engine_failure.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace vorn::sdk_engine {
namespace {

using Kind = EngineCheckFailure::Kind;

constexpr std::size_t kShownCharacters = 64;
constexpr std::size_t kShownBytes = 96;

// The order must follow the enumerators of Kind, because the enumerator's value is the index. A
// new kind needs its text at the same position, or later kinds would show the wrong one.
constexpr std::array<std::string_view, 8> kTexts = {
    "Runtime returned an invalid browser inventory.",
    "No default Vorn Browser engine is installed.",
    "Runtime returned more than one default engine.",
    "The default engine does not match the requested release.",
    "The installed engine proof could not be verified.",
    "An installed engine file does not match its signed proof.",
    "",  // built from the entry name
    "Native engine verification timed out.",
};

bool shown_as_question_mark(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return c == 0xfffd || type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace

std::string engine_failure_text(const EngineCheckFailure& failure) {
  if (failure.kind == Kind::unexpected_file) {
    return "The engine folder has an unexpected file (" + shown_entry_name(failure.entry_name) +
           "); repair or reinstall the engine.";
  }
  return std::string(kTexts[static_cast<std::size_t>(failure.kind)]);
}

std::string shown_entry_name(std::string_view name) {
  std::string shown;
  std::size_t characters = 0;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  while (at < length) {
    UChar32 c = 0;
    // The maximal-subpart rule: one U+FFFD for each maximal invalid sequence.
    U8_NEXT_OR_FFFD(bytes, at, length, c);
    std::array<char, U8_MAX_LENGTH> encoded{};
    std::int32_t size = 0;
    if (shown_as_question_mark(c)) {
      encoded[size++] = '?';
    } else {
      // A scalar value by now: the decoding replaced anything else.
      U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(encoded.data()), size, c);
    }
    // Tested before appending, so a character is never split and the dots appear only when
    // something is left out: 64 ASCII characters come back whole, a 65th gives 64 and "...". With
    // three-byte characters the byte limit acts first, after 32 of them. The dots themselves are
    // not counted, so the result can reach 99 bytes.
    if (characters == kShownCharacters || shown.size() + static_cast<std::size_t>(size) > kShownBytes) {
      return shown + "...";
    }
    shown.append(encoded.data(), static_cast<std::size_t>(size));
    ++characters;
  }
  return shown;
}

EngineCheckFailure engine_failure_from_error(const runtime::IoError& error) {
  return {error.kind() == runtime::ErrorKind::TimedOut ? Kind::timed_out : Kind::proof_unverified, {}};
}

EngineCheckFailure engine_failure_from_io(const runtime::IoError& error) {
  if (error.kind() == runtime::ErrorKind::NotFound) return {Kind::file_mismatch, {}};
  return engine_failure_from_error(error);
}

}  // namespace vorn::sdk_engine
