/*
 * Checks how a runtime error gains and keeps its class, check, reason and system code on its way
 * up through callers. An IoError holds a kind and one body: a system code, a RuntimeCheckError, a
 * Diagnosed record, a text, or a value of another type. The with_ helpers turn the body into a
 * Diagnosed record, and runtime_error_from_io and check_failure attach a code. The order of calls
 * matters, since mostly the first annotation wins. The last tests cover reading the result back as
 * a class, a record or text.
 */
#include "runtime_error/runtime_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorn::runtime {
namespace {

using C = RuntimeCheckCode;
using K = ErrorKind;

// The kind follows from the code through the platform table: ENOENT gives NotFound and EBUSY gives
// ResourceBusy.
IoError os_error(int code) { return IoError(platform::OsError{code}); }

TEST(RuntimeCheckCodes, each_code_has_its_text_name_and_kind) {
  const struct {
    C code;
    std::string_view text, name;
    K kind;
  } cases[] = {
      {C::InstallUnprotected, "runtime.install_unprotected", "InstallUnprotected", K::PermissionDenied},
      {C::PathRedirected, "runtime.path_redirected", "PathRedirected", K::PermissionDenied},
      {C::PayloadMissing, "runtime.payload_missing", "PayloadMissing", K::NotFound},
      {C::PayloadTampered, "runtime.payload_tampered", "PayloadTampered", K::InvalidData},
      {C::SignatureInvalid, "runtime.signature_invalid", "SignatureInvalid", K::InvalidData},
      {C::VersionMismatch, "runtime.version_mismatch", "VersionMismatch", K::InvalidData},
      {C::HomeUnprotected, "runtime.home_unprotected", "HomeUnprotected", K::PermissionDenied},
      {C::HomeRepairFailed, "runtime.home_repair_failed", "HomeRepairFailed", K::PermissionDenied},
      {C::RegisteredManual, "runtime.registered_manual", "RegisteredManual", K::PermissionDenied},
      {C::HomeRegisteredElsewhere, "runtime.home_registered_elsewhere", "HomeRegisteredElsewhere", K::PermissionDenied},
      {C::DowngradeRefused, "runtime.downgrade_refused", "DowngradeRefused", K::PermissionDenied},
      {C::Unknown, "runtime.unknown", "Unknown", K::PermissionDenied},
  };
  // A code added to the enumeration without a row here fails at this line, provided the count was
  // raised with it.
  ASSERT_EQ(std::size(cases), kRuntimeCheckCodeCount);
  for (const auto& c : cases) {
    EXPECT_EQ(code_text(c.code), c.text);
    EXPECT_EQ(code_name(c.code), c.name);
    EXPECT_EQ(kind_of(c.code), c.kind) << c.name;
    // Only code and detail are passed in; the kind must come from kind_of.
    const IoError made = runtime_error(c.code, "/x");
    EXPECT_EQ(made.kind(), c.kind);
    ASSERT_NE(made.check_error(), nullptr);
    EXPECT_EQ(*made.check_error(), (RuntimeCheckError{c.code, "/x"}));
  }
}

// runtime_error_from_io may be called again by an outer caller, so it must not cover up a more
// exact code found further in. It replaces the body only when no RuntimeCheckError is carried.
TEST(RuntimeCheckErrors, the_first_code_given_wins) {
  // A system error becomes the code with the system error's kind; its code is gone.
  IoError missing = runtime_error_from_io(os_error(ENOENT), C::PayloadMissing, "/p");
  // ENOENT and PayloadMissing both stand for NotFound, so this case cannot show whose kind is
  // used. The EBUSY case below can: it gives ResourceBusy, where the code alone would give
  // NotFound.
  EXPECT_EQ(missing.kind(), K::NotFound);
  EXPECT_EQ(missing.os_error(), nullptr);
  EXPECT_EQ(class_of(missing), C::PayloadMissing);

  // The kind is the cause's, not the code's.
  EXPECT_EQ(runtime_error_from_io(os_error(EBUSY), C::PayloadMissing, std::nullopt).kind(), K::ResourceBusy);

  // A code already carried, bare or typed, stays; the new one and its detail are lost.
  IoError kept = runtime_error_from_io(runtime_error(C::PayloadTampered, "/a"), C::PayloadMissing, "/b");
  EXPECT_EQ(*kept.check_error(), (RuntimeCheckError{C::PayloadTampered, "/a"}));
  IoError typed = runtime_error_from_io(with_check(runtime_error(C::PayloadTampered, "/a"), "payload.root"),
                                        C::PayloadMissing, "/b");
  // with_check has moved the bare error into a Diagnosed record, so the code is now found in its
  // typed field.
  ASSERT_NE(typed.diagnosed(), nullptr);
  EXPECT_EQ(class_of(typed), C::PayloadTampered);
  EXPECT_EQ(typed.diagnosed()->check, FixedText("payload.root"));

  // A Diagnosed without a typed error is replaced whole: its check and reason are lost.
  IoError annotated = with_reason(with_check(os_error(EACCES), "lease.home"), "foreign_owner");
  IoError replaced = runtime_error_from_io(std::move(annotated), C::HomeUnprotected, "/h");
  EXPECT_EQ(replaced.diagnosed(), nullptr);
  EXPECT_EQ(*replaced.check_error(), (RuntimeCheckError{C::HomeUnprotected, "/h"}));
  EXPECT_EQ(replaced.kind(), K::PermissionDenied);
}

TEST(RuntimeCheckErrors, the_first_check_and_reason_win_and_the_kind_stays) {
  // The inner call runs first, so "admit.lock" stays and the outer "admit.home" is ignored. The
  // same holds for "busy" against "policy".
  IoError e = with_check(with_check(os_error(ENOENT), "admit.lock"), "admit.home");
  e = with_reason(with_reason(std::move(e), "busy"), "policy");
  EXPECT_EQ(e.kind(), K::NotFound);
  // The system code is not lost when the body changes: ENOENT moves into the record's os_error
  // field.
  EXPECT_EQ(*e.diagnosed(), (Diagnosed{FixedText("admit.lock"), FixedText("busy"), ENOENT, std::nullopt, std::nullopt}));

  // The generic refusal's message is not kept.
  IoError refusal = with_reason(generic_refusal(), "foreign_ace");
  EXPECT_EQ(refusal.kind(), K::PermissionDenied);
  EXPECT_EQ(*refusal.diagnosed(), (Diagnosed{std::nullopt, FixedText("foreign_ace"), std::nullopt, std::nullopt, std::nullopt}));
  // The record holds just a reason, which the display text does not show, so the general wording
  // appears.
  EXPECT_EQ(display_text(refusal), "runtime unavailable");
}

TEST(RuntimeCheckErrors, a_denied_check_keeps_the_class_and_drops_the_detail) {
  // The path in the detail must not travel further. with_check_denied therefore keeps only the
  // class, moved from the typed error to the bare code field, and typed ends up empty.
  IoError denied = with_check_denied(runtime_error(C::HomeUnprotected, "/home/me/secret"), "lease.home");
  EXPECT_EQ(denied.kind(), K::PermissionDenied);
  EXPECT_EQ(class_of(denied), C::HomeUnprotected);
  EXPECT_EQ(*denied.diagnosed(), (Diagnosed{FixedText("lease.home"), std::nullopt, std::nullopt, C::HomeUnprotected, std::nullopt}));
  EXPECT_EQ(display_text(denied), "runtime unavailable");

  // Again with another name: nothing changes, nothing more is dropped.
  IoError again = with_check_denied(denied, "lease.other");
  // The first check name stays, "lease.home", so a second call by an outer caller does no harm.
  EXPECT_EQ(*again.diagnosed(), *denied.diagnosed());

  // A cause of another kind becomes a refusal; its reason and system code stay.
  IoError busy = with_check_denied(with_reason(os_error(EBUSY), "busy"), "admit.lock");
  // EBUSY alone would be ResourceBusy; the helper forces PermissionDenied. The original cause can
  // still be told from os_error and the reason.
  EXPECT_EQ(busy.kind(), K::PermissionDenied);
  EXPECT_EQ(*busy.diagnosed(), (Diagnosed{FixedText("admit.lock"), FixedText("busy"), EBUSY, std::nullopt, std::nullopt}));
  // Neither a typed error nor a code was carried, so the class falls back to Unknown.
  EXPECT_EQ(class_of(busy), C::Unknown);
}

TEST(RuntimeCheckErrors, check_failure_names_code_detail_reason_and_system_code) {
  // Unlike runtime_error_from_io, check_failure lets the new code win. In the second case below,
  // the cause's PayloadTampered gives way to HomeRepairFailed.
  IoError failed = check_failure(os_error(EACCES), C::HomeRepairFailed, "/h", "repair_denied");
  EXPECT_EQ(failed.kind(), K::PermissionDenied);
  EXPECT_EQ(*failed.diagnosed(), (Diagnosed{std::nullopt, FixedText("repair_denied"), EACCES, std::nullopt,
                                             RuntimeCheckError{C::HomeRepairFailed, "/h"}}));
  // A cause without a system code gives none; its own detail is discarded.
  IoError plain = check_failure(runtime_error(C::PayloadTampered, "/x"), C::HomeRepairFailed, "/h", "repair_incomplete");
  EXPECT_EQ(plain.diagnosed()->os_error, std::nullopt);
  EXPECT_EQ(class_of(plain), C::HomeRepairFailed);
}

TEST(RuntimeCheckErrors, class_of_reads_typed_then_code_then_unknown) {
  // The two fields hold different codes on purpose, so the result shows which one is read first.
  Diagnosed both{std::nullopt, std::nullopt, std::nullopt, C::RegisteredManual, RuntimeCheckError{C::PayloadMissing, {}}};
  Diagnosed code_only{std::nullopt, std::nullopt, std::nullopt, C::RegisteredManual, std::nullopt};
  // A body without any code gives Unknown, whatever its kind, and so does a detail of a foreign
  // type such as the int 42.
  const std::pair<IoError, C> cases[] = {
      {IoError(K::PermissionDenied, both), C::PayloadMissing},
      {IoError(K::PermissionDenied, code_only), C::RegisteredManual},
      {IoError(K::PermissionDenied, Diagnosed{}), C::Unknown},
      {runtime_error(C::VersionMismatch, "1"), C::VersionMismatch},
      {os_error(EACCES), C::Unknown},
      {generic_refusal(), C::Unknown},
      {IoError(K::TimedOut), C::Unknown},
      {IoError::with_detail(K::Other, 42), C::Unknown},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(class_of(error), code) << code_name(code);
}

TEST(RuntimeCheckErrors, diagnosed_of_views_every_body) {
  // diagnosed_of returns the kind and a record, so a caller can read the different bodies in one
  // shape. A system code lands in os_error and a bare RuntimeCheckError in typed.
  EXPECT_EQ(diagnosed_of(os_error(ENOENT)).second, (Diagnosed{std::nullopt, std::nullopt, ENOENT, std::nullopt, std::nullopt}));
  EXPECT_EQ(diagnosed_of(runtime_error(C::PayloadMissing, "/p")).second.typed, (RuntimeCheckError{C::PayloadMissing, "/p"}));
  // Texts and foreign details have no field in the record, which therefore comes back empty; the
  // kind still tells something.
  EXPECT_EQ(diagnosed_of(generic_refusal()), std::make_pair(K::PermissionDenied, Diagnosed{}));
  EXPECT_EQ(diagnosed_of(IoError::with_detail(K::Other, 7)).second, Diagnosed{});
  // Another module's detail is asked for by type and read in place.
  const IoError other = IoError::with_detail(K::Other, 7);
  ASSERT_NE(other.detail<int>(), nullptr);
  EXPECT_EQ(*other.detail<int>(), 7);
  // The type must match the stored one exactly. An int is not converted to long, and the answer is
  // a null pointer.
  EXPECT_EQ(other.detail<long>(), nullptr);
}

TEST(RuntimeCheckErrors, display_texts) {
  EXPECT_EQ(display_text(RuntimeCheckError{C::PayloadMissing, std::nullopt}), "runtime.payload_missing");
  EXPECT_EQ(display_text(RuntimeCheckError{C::PayloadMissing, "/p/vornd"}), "runtime.payload_missing: /p/vornd");
  EXPECT_EQ(display_text(Diagnosed{}), "runtime unavailable");
  // With a typed error present, its text is the whole display text; the check name and the system
  // code 5 are left out.
  EXPECT_EQ(display_text(Diagnosed{FixedText("a.b"), std::nullopt, 5, std::nullopt, RuntimeCheckError{C::HomeUnprotected, "/h"}}),
            "runtime.home_unprotected: /h");
  EXPECT_EQ(display_text(generic_refusal()), "unprotected Windows runtime object");
  EXPECT_EQ(display_text(os_error(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(display_text(IoError(K::TimedOut)), "TimedOut");
  EXPECT_TRUE(is_generic_refusal(generic_refusal()));
  // The text alone is not enough. The same words with the kind InvalidData are not the generic
  // refusal.
  EXPECT_FALSE(is_generic_refusal(IoError(K::InvalidData, std::string(kUnprotectedObject))));
}

TEST(RuntimeCheckErrors, debug_texts_show_every_field) {
  // Quotes inside a detail are escaped with a backslash, so the end of the string stays clear.
  EXPECT_EQ(debug_text(RuntimeCheckError{C::HomeUnprotected, "/h \"x\""}),
            R"(RuntimeCheckError { code: HomeUnprotected, detail: Some("/h \"x\"") })");
  EXPECT_EQ(debug_text(RuntimeCheckError{C::Unknown, std::nullopt}), "RuntimeCheckError { code: Unknown, detail: None }");
  EXPECT_EQ(debug_text(Diagnosed{}), "Diagnosed { check: None, reason: None, os_error: None, code: None, typed: None }");
  // With every field filled, the order of the fields and the nesting of the typed error become
  // visible, and a negative system code keeps its sign.
  EXPECT_EQ(debug_text(Diagnosed{FixedText("lease.home"), FixedText("foreign_owner"), -5, C::RegisteredManual,
                                 RuntimeCheckError{C::PathRedirected, "/l"}}),
            R"(Diagnosed { check: Some("lease.home"), reason: Some("foreign_owner"), os_error: Some(-5), )"
            R"(code: Some(RegisteredManual), typed: Some(RuntimeCheckError { code: PathRedirected, detail: Some("/l") }) })");
}

}  // namespace
}  // namespace vorn::runtime
