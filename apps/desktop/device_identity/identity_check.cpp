/*
 * Gives callers the loaded device identity and tests it against the files before a device-signed
 * step may use it. ensure_device_identity fills the current cell, and the checks later read that
 * cell without loading. Both checks begin with check_identity_files, then ask the manager whether
 * the work is allowed, and end in context_for. The sign-in check also compares the identity with
 * the events principal. Threads that find the cell empty meet at its ready_attempt lock, which
 * also guards the record of failures.
 */
#include "device_identity/identity_check.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "daemon/clock.hpp"
#include "device/device_keys_file.hpp"
#include "device/device_pin.hpp"
#include "device/identity_cell.hpp"

namespace vorn::desktop::device {
namespace {

using Identity = std::reference_wrapper<const DeviceIdentity>;

// A filled cell can hold a failure text instead of an identity; that text becomes the error. On
// success the reference points into the cell itself, nothing is copied.
Result<Identity, IdentityLoadError> answer(const IdentityCell::Filled& filled) {
  if (const auto* identity = std::get_if<DeviceIdentity>(&filled)) return std::cref(*identity);
  return fail(IdentityLoadError{std::get<std::string>(filled), std::nullopt});
}

// base_delay_ms * 2^min(failures - 1, 20), saturating, at most max(base, 60 s).
std::uint64_t back_off_ms(const IdentityAttempt& attempt) {
  const std::uint32_t failures = attempt.failed_attempts;
  // No failures and one failure both give exponent 0, the plain base delay. The bound of 20 keeps
  // the shift far below 64 bits however long the failures go on.
  const std::uint32_t exponent = failures == 0 ? 0 : std::min<std::uint32_t>(failures - 1, 20);
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  // The division finds an overflow before the multiplication could wrap to a short delay.
  const std::uint64_t delay = attempt.base_delay_ms > std::numeric_limits<std::uint64_t>::max() / factor
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : attempt.base_delay_ms * factor;
  // With a base of 1000, three failures give 1000 * 4 = 4000 ms, and eight give 128000, cut to
  // 60000. A base of 90000 stays at 90000, since the limit is never below the base.
  return std::min(delay, std::max<std::uint64_t>(attempt.base_delay_ms, 60000));
}

// Wrapping to 0 would throw the back-off down to its base delay after a very long row of failures.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Within the back-off of the last failure; a clock that went back counts as no time passed.
bool backing_off(const IdentityAttempt& attempt, daemon::SupervisionTime now) {
  using std::chrono::milliseconds;
  const milliseconds passed = now > attempt.last_attempt
                                  ? std::chrono::duration_cast<milliseconds>(now - attempt.last_attempt)
                                  : milliseconds{0};
  // The cast to unsigned needs a count that is not negative, which the comparison above ensures.
  return static_cast<std::uint64_t>(passed.count()) < back_off_ms(attempt);
}

// The context refers to the identity and its keys, so the identity passed in must outlive it.
DeviceContext context_for(SessionManager& manager, const DeviceIdentity& identity,
                          std::optional<std::string> expected_account_id) {
  return DeviceContext{manager.secret_store(), std::move(expected_account_id), manager.cloud_client(), identity,
                       identity.keys,          manager.app_version()};
}

}  // namespace

Result<const DeviceIdentity*, IdentityCheckError> check_identity_files(SessionManager& manager) {
  const DeviceIdentity* identity = manager.identity().current().identity();
  if (identity == nullptr) return fail(IdentityCheckError::Unavailable);
  const SecretStore& store = manager.secret_store();
  const PinRead pin = read_app_device_pin(store.folder);
  // The kind and the presence of the pin are tested first, so the comparisons never dereference an
  // empty one.
  if (pin.kind != PinRead::Kind::pin || !pin.pin || pin.pin->device_id != identity->device_id ||
      pin.pin->hw_hash != identity->hw_hash) {
    return fail(IdentityCheckError::DeviceKeyConflict);
  }
  // The keys read here are wiped when they go, whatever the outcome.
  const DeviceKeysRead keys = read_device_keys(store);
  // A failed read, a read without keys and a different signing key are told apart by nobody: the
  // three give the same conflict.
  if (!keys || !*keys || (*keys)->sign_public() != identity->keys.sign_public()) {
    return fail(IdentityCheckError::DeviceKeyConflict);
  }
  const auto read_kx = (*keys)->kx_public();
  const auto own_kx = identity->keys.kx_public();
  // Two absent keys do not count as equal; a missing one on either side is a conflict.
  if (!read_kx || !own_kx || *read_kx != *own_kx) return fail(IdentityCheckError::DeviceKeyConflict);
  return identity;
}

std::string_view identity_check_error_name(IdentityCheckError error) {
  switch (error) {
    case IdentityCheckError::Unavailable: return "Unavailable";
    case IdentityCheckError::Busy: return "Busy";
    case IdentityCheckError::Unauthorized: return "Unauthorized";
    case IdentityCheckError::DeviceKeyConflict: return "DeviceKeyConflict";
  }
  // Reached only by a value outside the enumerators.
  return "Unavailable";
}

Result<Identity, IdentityLoadError> ensure_device_identity(SessionManager& manager) {
  // Tested before the cell, so an identity loaded earlier is refused too.
  if (manager.device_keys_write_failed().load()) return fail(IdentityLoadError{std::string(kKeyWriteFailed), {}});
  IdentityCell& cell = manager.identity().current();
  // A filled cell is answered without waiting for the attempt lock.
  if (const auto* filled = cell.slot()) return answer(*filled);
  {
    auto attempt = cell.ready_attempt.lock_or_die();
    // Looked at again under the lock, since another thread may have filled the cell while this one
    // waited.
    if (cell.slot() == nullptr) {
      const std::shared_ptr<daemon::Clock> clock = daemon::supervision_clock();
      if (attempt->last_error && backing_off(*attempt, clock->now())) return fail(*attempt->last_error);
      auto loaded = load_device_identity(manager);
      if (!loaded) {
        // Without a stored error this failure starts a new row and counts as 1, whatever the old
        // count was.
        attempt->failed_attempts = attempt->last_error ? saturating_increment(attempt->failed_attempts) : 1;
        // The clock is read again, so the time the load took does not shorten the back-off.
        attempt->last_attempt = clock->now();
        attempt->last_error = loaded.error();
        return fail(std::move(loaded.error()));
      }
      attempt->last_error.reset();
      // A cell filled meanwhile keeps its first value.
      cell.fill(std::move(*loaded));
    }
  }
  // Answers from the cell and not from the loaded value, so that callers share whichever value was
  // kept.
  return answer(*cell.slot());
}

Result<DeviceContext, IdentityCheckError> check_identity_for_signin(SessionManager& manager) {
  const DeviceIdentity* identity = VORN_TRY(check_identity_files(manager));
  if (manager.forbids_signin_work()) return fail(IdentityCheckError::Busy);
  const events::EventsPrincipal principal = manager.events_principal();
  if (std::holds_alternative<events::PrincipalPending>(principal)) return fail(IdentityCheckError::Busy);
  if (std::holds_alternative<events::PrincipalUnavailable>(principal)) return fail(IdentityCheckError::Unauthorized);
  const auto* known = std::get_if<events::PrincipalKnown>(&principal);
  // Neither pending, unavailable nor known: there is no account to hold the sign-in to, so none is
  // expected.
  if (known == nullptr) return context_for(manager, *identity, std::nullopt);
  // The principal holds its key as base64 text, so the identity's key is encoded before the two
  // are compared.
  if (known->device_id != identity->device_id ||
      known->signing_public_key != base64_padded(identity->keys.sign_public())) {
    return fail(IdentityCheckError::DeviceKeyConflict);
  }
  return context_for(manager, *identity, known->user_id);
}

Result<DeviceContext, IdentityCheckError> check_identity_for_session(SessionManager& manager) {
  const DeviceIdentity* identity = VORN_TRY(check_identity_files(manager));
  if (manager.forbids_session_work()) return fail(IdentityCheckError::Unavailable);
  return context_for(manager, *identity, std::nullopt);
}

}  // namespace vorn::desktop::device
