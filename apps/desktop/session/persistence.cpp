/*
 * Keeps the session in memory, session.bin and auth-install.bin in step. Sessions are written
 * through persist_session under the state lock, and a failed write mostly latches
 * persistence_failed, which makes check_install_fence answer unknown while it is set. Signing out
 * renews the epoch in auth-install.bin first, then marks the session pending and saves it, so a
 * session carrying the old fence no longer matches. Where both locks are needed, the events
 * barrier is taken before the state lock.
 */
#include "session/persistence.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "cloud/native_proof.hpp"
#include "device/secret_store.hpp"
#include "log/log.hpp"
#include "session/install_file.hpp"
#include "session/record_checks.hpp"

namespace vorn::desktop::session {

using native_transport::InstallWrite;
using native_transport::NativeErrorCode;
using native_transport::NativeInstallFile;

namespace {

constexpr std::string_view kSessionFileName = "session.bin";

// A file that is already gone counts as a failure here, since unlink reports it as an error.
Result<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    return fail("cannot remove " + path.string() + ": " + std::generic_category().message(errno));
  }
  return {};
}

bool same_text(const SecretText& a, const SecretText& b) {
  return a.size() == b.size() && a.view() == b.view();
}

bool is_identity(const events::EventsPrincipal& principal) {
  return std::holds_alternative<events::PrincipalKnown>(principal);
}

}  // namespace

Result<SecretText, NativeErrorCode> session_random_uuid() {
  std::optional<SecretText> id = cloud::native_random_uuid();
  if (!id) return fail(NativeErrorCode::Unavailable);
  return std::move(*id);
}

Result<void, NativeErrorCode> fence_result(FenceCheck check) {
  switch (check) {
    case FenceCheck::matches:
      return {};
    case FenceCheck::mismatch:
      return fail(NativeErrorCode::Unauthorized);
    // Unknown shares the return after the switch: a fence that could not be checked is
    // unavailable, not refused.
    case FenceCheck::unknown:
      break;
  }
  return fail(NativeErrorCode::Unavailable);
}

bool install_file_matches_fence(const NativeInstallFile& file, const cloud::NativeAuthFence& fence) {
  // An absent epoch is an empty text, which no session's fence carries.
  return same_text(file.install_id, fence.install_id) && !file.authority_epoch.empty() &&
         same_text(file.authority_epoch, fence.authority_epoch);
}

FenceCheck check_install_fence(SessionManager& manager, const cloud::NativeAuthFence& fence) {
  if (manager.persistence_failed().load()) return FenceCheck::unknown;
  const InstallFileRead read = read_install_file(manager.parts().home);
  if (!read || !*read) return FenceCheck::unknown;
  return install_file_matches_fence(**read, fence) ? FenceCheck::matches : FenceCheck::mismatch;
}

Result<void, NativeErrorCode> bump_install_fence(SessionManager& manager) {
  InstallFileRead read = read_install_file(manager.parts().home);
  if (!read) return fail(NativeErrorCode::Unavailable);
  if (!*read) return {};
  NativeInstallFile& file = **read;
  if (file.authority_epoch.empty()) return {};
  // Drawn before the record changes: a failure here leaves the file with its old epoch and latches
  // nothing, while a failed write below latches persistence_failed.
  auto epoch = session_random_uuid();
  if (!epoch) return fail(epoch.error());
  file.authority_epoch = std::move(*epoch);  // the old epoch's buffer is wiped as it goes
  if (auto written = write_install_file(manager, manager.parts().home, file, false); !written) {
    return fail(written.error());
  }
  return {};
}

Result<InstallWrite, NativeErrorCode> write_install_file(SessionManager& manager, const std::filesystem::path& folder,
                                                         const NativeInstallFile& record, bool create_only) {
  // The writer fails only for lack of memory, so there is no serialisation failure
  // to tell apart from a failed write.
  const SecretBytes text = serialize_install_file(record);
  const device::SecretStore store{folder, manager.parts().secret_store.ops};
  // Created also stands for a successful replacement; only the create-only path can turn it into
  // AlreadyPresent, which is a success and latches nothing.
  Result<InstallWrite, std::string> written = InstallWrite::Created;
  if (create_only) {
    auto created = device::write_file_atomically(store, kInstallFileName, text.bytes());
    if (!created) {
      written = fail(std::move(created.error()));
    } else if (!*created) {
      written = InstallWrite::AlreadyPresent;
    }
  } else if (auto replaced = device::write_secret_store_file(store, kInstallFileName, text.bytes()); !replaced) {
    written = fail(std::move(replaced.error()));
  }
  if (!written) {
    manager.persistence_failed().store(true);
    return fail(NativeErrorCode::Unavailable);
  }
  return *written;
}

Result<void, std::string> settle_signed_out_session_file(SessionManager& manager, const SessionManager::State& state) {
  const std::filesystem::path& home = manager.parts().home;
  const device::SecretRead read = device::read_secret_store_file(home, kSessionFileName, false);
  // An absent file already agrees with being signed out.
  if (read && !*read) return {};
  // Construction found this file unreadable, so memory never held it and the
  // renewed fence already refuses any native session in it: latching here would
  // refuse every later sign-in for good.
  const auto unreadable = [&]() -> Result<void, std::string> {
    if (state.session_unreadable) return remove_file(home / kSessionFileName);
    manager.persistence_failed().store(true);
    return {};
  };
  if (!read) return unreadable();
  const auto record = cloud::SessionFile::deserialize((*read)->view());
  if (!record) return unreadable();
  if (record->v == 1 && !record->native) return remove_file(home / kSessionFileName);
  // A native session on disk is never deleted here: memory and disk disagree, so
  // the manager fails closed.
  manager.persistence_failed().store(true);
  return {};
}

// The state lock is held through the write, so the session cannot change between being read and
// being stored. With no session the file is settled instead, and a success from there can still
// have latched persistence_failed.
Result<void, std::string> SessionManager::save_session() {
  const auto state = lock_state();
  if (state->session) return persist_session(parts_.home, *state->session);
  return settle_signed_out_session_file(*this, *state);
}

// Differs from save_session in what a failed write does: it is logged, and neither returned nor
// latched. With no session, session.bin is removed without looking at its content.
void SessionManager::write_session_file() {
  const auto state = lock_state();
  if (!state->session) {
    (void)remove_file(parts_.home / kSessionFileName);
    return;
  }
  if (auto written = persist_session(parts_.home, *state->session); !written) {
    log::error(kLogTarget, "cannot persist the cloud session: {}", written.error());
  }
}

Result<void, NativeErrorCode> SessionManager::ensure_handover_op() {
  auto op_id = session::session_random_uuid();
  if (!op_id) return fail(op_id.error());
  {
    const auto barrier = events_barrier_->lock_or_die();
    auto state = lock_state();
    if (!state->session || !state->session->native) return fail(NativeErrorCode::Unauthorized);
    if (state->session->handover) return {};
    // The change is made on a clone and persisted before it replaces the original, so a failure on
    // the way leaves the session in memory as it was.
    auto copy = secure_clone_session(*state->session);
    if (!copy) return fail(copy.error());
    copy->handover = cloud::Handover{std::move(*op_id), std::nullopt};
    if (!session_file_consistent(*copy)) return fail(NativeErrorCode::InvalidProof);
    if (!persist_session(parts_.home, *copy)) {
      persistence_failed_.store(true);
      return fail(NativeErrorCode::Unavailable);
    }
    state->session = std::move(*copy);
  }
  // Reached only when a new operation was stored, and after both locks are released.
  task_wake_.wake();
  return {};
}

void SessionManager::mark_signed_out() {
  const auto barrier = events_barrier_->lock_or_die();
  const events::EventsPrincipal previous = events_principal();
  {
    auto state = lock_state();
    // A repeated call ends here, so while a sign-out is owed the epoch is not renewed again and
    // the listener is not forced again.
    if (state->signout_owed) return;
    // A failed renewal does not stop the sign-out: the flag makes write_ahead in refresh.cpp
    // refuse to refresh the session.
    if (!bump_install_fence(*this)) state->fence_bump_failed = true;
    state->signout_owed = true;
    if (state->session) state->session->principal_pending = true;
  }
  // save_session takes the state lock itself, so the block above must have released it. Nothing is
  // written once persistence_failed is latched.
  if (!persistence_failed_.load() && !save_session()) persistence_failed_.store(true);
  notify_principal_change(previous, true);
}

void SessionManager::notify_principal_change(const events::EventsPrincipal& previous, bool force) {
  // Reading the principal retains the first one it finds, so what was retained is
  // taken before: otherwise a first principal would never count as changed.
  const std::optional<events::EventsPrincipal> retained = lock_state()->retained_principal;
  const events::EventsPrincipal current = events_principal();
  bool changed = force;
  {
    auto state = lock_state();
    if (is_identity(current)) {
      // With A retained, a move from no identity back to A calls the listener with false, and a
      // move to B with true. With nothing retained, `previous` is the value compared against.
      changed = force || current != retained.value_or(previous);
      state->retained_principal = current;
    }
  }
  if (!force && current == previous) return;
  if (const events::TransitionCallback* listener = principal_listener()) (*listener)(changed);
}

}  // namespace vorn::desktop::session
