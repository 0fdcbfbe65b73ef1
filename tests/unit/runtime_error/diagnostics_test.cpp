/*
 * Checks the one-line form that format_diagnostics gives an IoError, built here with the helpers
 * that make and annotate runtime errors. The line holds key=value words in the order check, class,
 * reason, os, kind, and a downgrade refusal may add registered and installed. Class and kind
 * appear in every expected line; the other words are left out when the error has no value for
 * them. Paths and free text carried by an error stay out of the line, and the two versions get in
 * only after their form is checked.
 */
#include "runtime_error/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorn::runtime {
namespace {

using C = RuntimeCheckCode;
using K = ErrorKind;

// The detail is meant to hold the registered and the installed version with one space between
// them, as in "1.4.0 1.3.9".
IoError downgrade(std::string detail) { return runtime_error(C::DowngradeRefused, detail); }

TEST(Diagnostics, renders_one_line_of_fixed_words_numbers_and_kinds) {
  // The class comes from the typed error or the bare code, and is runtime.unknown when there is
  // neither. The kind is the one the error holds: the same number -2147024891 prints
  // PermissionDenied when the caller gave that kind, but Uncategorized when it arrives as a plain
  // OsError.
  const std::pair<IoError, std::string_view> cases[] = {
      {IoError(K::PermissionDenied, Diagnosed{FixedText("lease.home"), FixedText("foreign_owner"), std::nullopt,
                                              std::nullopt, RuntimeCheckError{C::HomeUnprotected, "/home/me"}}),
       "check=lease.home class=runtime.home_unprotected reason=foreign_owner kind=PermissionDenied"},
      {IoError(platform::OsError{EACCES}), "class=runtime.unknown os=13 kind=PermissionDenied"},
      {with_reason(generic_refusal(), "foreign_ace"), "class=runtime.unknown reason=foreign_ace kind=PermissionDenied"},
      {IoError(K::PermissionDenied, Diagnosed{std::nullopt, std::nullopt, std::nullopt, C::RegisteredManual, std::nullopt}),
       "class=runtime.registered_manual kind=PermissionDenied"},
      // An HRESULT such as 0x80070005 is a negative signed 32-bit code.
      {IoError(K::PermissionDenied, Diagnosed{std::nullopt, std::nullopt, static_cast<std::int32_t>(2147942405u),
                                              std::nullopt, std::nullopt}),
       "class=runtime.unknown os=-2147024891 kind=PermissionDenied"},
      {IoError(platform::OsError{static_cast<int>(2147942405u)}), "class=runtime.unknown os=-2147024891 kind=Uncategorized"},
      {check_failure(IoError(platform::OsError{EACCES}), C::HomeRepairFailed, "/h", "repair_denied"),
       "class=runtime.home_repair_failed reason=repair_denied os=13 kind=PermissionDenied"},
      {runtime_error(C::PayloadMissing, "/secret/path"), "class=runtime.payload_missing kind=NotFound"},
      {generic_refusal(), "class=runtime.unknown kind=PermissionDenied"},
      {IoError(K::TimedOut, std::string("native operation unavailable")), "class=runtime.unknown kind=TimedOut"},
      {with_check_denied(runtime_error(C::HomeUnprotected, "/h"), "lease.home"),
       "check=lease.home class=runtime.home_unprotected kind=PermissionDenied"},
  };
  for (const auto& [error, line] : cases) EXPECT_EQ(format_diagnostics(error), line);
}

TEST(Diagnostics, downgrade_shows_only_two_valid_version_tokens) {
  EXPECT_EQ(format_diagnostics(downgrade("1.4.0 1.3.9")),
            "class=runtime.downgrade_refused kind=PermissionDenied registered=1.4.0 installed=1.3.9");
  EXPECT_EQ(format_diagnostics(with_check(downgrade("2.0.0-rc.1 1.9.9"), "setup.version")),
            "check=setup.version class=runtime.downgrade_refused kind=PermissionDenied registered=2.0.0-rc.1 installed=1.9.9");
  // 64 bytes is the longest token accepted, and both tokens may be that long at once.
  const std::string long64(64, '1');
  EXPECT_EQ(format_diagnostics(downgrade(long64 + " " + long64)),
            "class=runtime.downgrade_refused kind=PermissionDenied registered=" + long64 + " installed=" + long64);

  // One bad token or separator drops both versions, even when the other token is good: "1.4.0 "
  // followed by 65 digits shows neither.
  const std::string refused[] = {
      std::string(65, '1') + " 1.3.9",  // a token of 65 bytes
      "1.4.0 " + std::string(65, '1'),
      "1.4_0 1.3.9",                    // underscore
      "1.4.0+b 1.3.9",                  // plus sign
      "1.4.0  1.3.9",                   // two spaces
      "1.4.0 1.3.9 ",                   // trailing space
      "1.4.0",                          // no space
      " 1.3.9",                         // empty first token
      "1.4.0 ",                         // empty second token
      "/home/me 1.3.9",
  };
  // A refused detail does not fail the formatting; the line still carries class and kind.
  for (const auto& detail : refused) {
    EXPECT_EQ(format_diagnostics(downgrade(detail)), "class=runtime.downgrade_refused kind=PermissionDenied") << detail;
  }
  // Only a downgrade refusal shows its detail's tokens.
  EXPECT_EQ(format_diagnostics(runtime_error(C::VersionMismatch, "1.4.0 1.3.9")),
            "class=runtime.version_mismatch kind=InvalidData");
}

}  // namespace
}  // namespace vorn::runtime
