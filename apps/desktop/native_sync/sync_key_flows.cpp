/*
 * Carries out the user's sync-key commands: locking, handing over the current recovery code for a
 * rotation, and recovering with a replacement code. The last two ask for files first, read or
 * write the codes, and only then send a request whose body is built in secret buffers. Cancelling
 * a chooser is a normal reply, not an error. Status is published after a cancellation or a
 * success, while failures of these two return without publishing it.
 */
#include "native_sync/sync_key_flows.hpp"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "api/api_client.hpp"
#include "daemon/supervisor.hpp"
#include "native_sync/recovery_code.hpp"
#include "native_sync/sync_request.hpp"
#include "recovery_file/recovery_file.hpp"
#include "session/sync_vault.hpp"

namespace vorn::desktop::native_sync {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kNoDaemon = "daemon is not running";

// Holds a reference, so the code must outlive the call that builds the body.
struct CodeMember {
  std::string_view name;
  const SecretText& code;
};

// {"name":"code",…} in the given order, written straight into a secret buffer. A
// code is canonical (base32 letters, digits and hyphens): nothing to escape.
SecretBytes code_body(std::initializer_list<CodeMember> members) {
  SecretBytes body;
  // The longest body here, two codes of 64 characters with their names, takes 179 bytes, so it
  // fits without growing.
  body.reserve(256);
  body.push_back('{');
  for (const CodeMember& member : members) {
    // A size above 1 means that a member already follows the opening brace.
    if (body.size() > 1) body.push_back(',');
    body.push_back('"');
    body.append(member.name);
    body.append(std::string_view("\":\""));
    body.append(member.code.view());
    body.push_back('"');
  }
  body.push_back('}');
  return body;
}

// The code of the current recovery file at `path`, opened read only; the handle is
// closed before this returns.
Result<SecretText, std::string> read_current_code(const fs::path& path) {
  auto file = recovery_file::open_recovery_file(path, false);
  if (!file) return fail(std::move(file.error()));
  return recovery_file::read_recovery_file(file->get());
}

// True marks the cancellation; there is no key state to return.
SyncCommandReply cancelled_reply() { return SyncCommandReply{true, std::nullopt}; }

}  // namespace

asio::awaitable<Result<void, std::string>> lock_sync_keys(fw::AppHandle app, session::SessionManager& manager) {
  // The local vault is locked before the daemon is contacted, so a missing daemon or a failed call
  // below still leaves this side locked.
  session::sync_vault_lock_by_user(*manager.sync_vault());
  {
    // The scope releases the session state before the status is published and before the co_await.
    auto state = manager.lock_state();
    ++state->change_counter;
    // Without this, the recorded handover would still say that the daemon is ready for sync after
    // the user's lock.
    if (state->handover) state->handover->sync_ready = false;
  }
  session::SessionManager::publish_status(app);

  const auto supervisor = app.state<daemon::Supervisor>();
  const auto client = app.state<api::ApiClient>();
  if (!supervisor || !client) co_return fail(std::string(kNoDaemon));
  auto connection = supervisor->connection_snapshot();
  if (!connection) co_return fail(std::move(connection.error()));
  api::ApiRequest request{"POST", std::string(kLockPath), {}, {}, api::RequestBody(json::JsonValue(json::JsonObject{}))};
  // Named, not a temporary of the awaited expression (see sync_request.cpp).
  auto calling = api::daemon_call(*client, *supervisor, *connection, std::move(request));
  auto response = co_await std::move(calling);
  // No response at all gets the fixed text; a response with the wrong status gets the text naming
  // that status.
  if (!response) co_return fail(std::string(kLockNotDone));
  const unsigned status = response->status;
  response->body.release();
  // Only 204 counts as done: even a 200 is reported as an incomplete lock. The body has been
  // released unread, so the error carries just the number.
  if (status != 204) {
    co_return fail("sync lock did not complete (HTTP " + std::to_string(status) + "); retry the lock command");
  }
  co_return Result<void, std::string>{};
}

// The code is taken by reference and read when the coroutine starts, not when it is called, so the
// caller must keep it alive until the await. hand_rotation_code does so by holding it in its own
// frame.
asio::awaitable<Result<SyncKeyState, NativeSyncError>> send_rotation_code_request(fw::AppHandle app,
                                                                                 const SecretText& code) {
  auto sending = send_native_sync_request(std::move(app), std::string(kRotationCodePath),
                                          code_body({{"recovery_code", code}}));
  co_return co_await std::move(sending);
}

// Both references must last until the await, as for the rotation request. The order of the
// arguments matters: the first is sent as the code in force, the second as its successor, and the
// types would not reveal a swap.
asio::awaitable<Result<SyncKeyState, NativeSyncError>> send_recover_request(fw::AppHandle app,
                                                                           const SecretText& current,
                                                                           const SecretText& replacement) {
  auto sending = send_native_sync_request(
      std::move(app), std::string(kRecoverPath),
      code_body({{"recovery_code", current}, {"replacement_recovery_code", replacement}}));
  co_return co_await std::move(sending);
}

asio::awaitable<Result<SyncCommandReply, std::string>> hand_rotation_code(fw::AppHandle app, RecoveryChooser open) {
  auto choosing = open();
  auto chosen = co_await std::move(choosing);
  // Two layers are tested: the outer one is a chooser that failed, the inner one an empty choice,
  // meaning that the user cancelled.
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) {
    session::SessionManager::publish_status(app);
    co_return cancelled_reply();
  }
  auto code = read_current_code(**chosen);
  if (!code) co_return fail(std::move(code.error()));

  // The code stays in this frame while the request refers to it.
  auto sending = send_rotation_code_request(app, *code);
  auto sent = co_await std::move(sending);
  if (!sent) {
    // Only the daemon's refusal of the code is a verdict on the file; the page shows
    // the text as the reason, and a user told a valid file is wrong may discard it.
    const bool refused = sent.error().code == "sync.recovery_outdated";
    co_return fail(std::string(refused ? kRotationCodeRefused : kRotationNotDone));
  }
  session::SessionManager::publish_status(app);
  co_return SyncCommandReply{false, std::move(*sent)};
}

// The order protects the current file. It is chosen and read first, the replacement path is
// compared with it before anything is written, and the new code reaches disk before the daemon
// hears of it. A cancellation at either chooser therefore ends the flow with no file written and
// no request sent.
asio::awaitable<Result<SyncCommandReply, NativeSyncError>> recover_sync_keys(fw::AppHandle app, RecoveryChooser open,
                                                                            RecoveryChooser save) {
  auto choosing_current = open();
  auto current_path = co_await std::move(choosing_current);
  if (!current_path) co_return fail(recovery_failed_error(std::move(current_path.error())));
  if (!*current_path) {
    session::SessionManager::publish_status(app);
    co_return cancelled_reply();
  }
  auto current = read_current_code(**current_path);
  if (!current) {
    // A file that is not in canonical form is the user's choice to correct, so it gets its own
    // code and status 400; other read failures become the general 500.
    if (current.error() == kNotCanonicalFile) {
      co_return fail(NativeSyncError{"sync.recovery_not_a_file", std::move(current.error()), 400});
    }
    co_return fail(recovery_failed_error(std::move(current.error())));
  }

  auto choosing_replacement = save();
  auto replacement_path = co_await std::move(choosing_replacement);
  if (!replacement_path) co_return fail(recovery_failed_error(std::move(replacement_path.error())));
  if (!*replacement_path) {
    session::SessionManager::publish_status(app);
    co_return cancelled_reply();
  }
  // Must come before the write below, which would otherwise be aimed at the file holding the code
  // still in force.
  if (same_recovery_path(**current_path, **replacement_path)) co_return fail(recovery_same_file_error());

  auto generated = new_recovery_code();
  if (!generated) co_return fail(recovery_failed_error(std::move(generated.error())));
  // From here on the code returned by the write is used, both for the comparison and for the
  // request, rather than the generated one.
  auto replacement = recovery_file::write_recovery_file(**replacement_path, generated->view());
  if (!replacement) co_return fail(recovery_failed_error(std::move(replacement.error())));
  // Catches equal codes at different paths, which the path comparison cannot see.
  if (*replacement == *current) co_return fail(recovery_same_file_error());

  auto sending = send_recover_request(app, *current, *replacement);
  auto sent = co_await std::move(sending);
  if (!sent) {
    // The general failure has its message replaced by a fixed text; errors with a more specific
    // code pass through with their own message and status.
    if (sent.error().code == "sync.native_recovery_failed") {
      co_return fail(recovery_failed_error(std::string(kRecoveryNotDone)));
    }
    co_return fail(std::move(sent.error()));
  }
  session::SessionManager::publish_status(app);
  co_return SyncCommandReply{false, std::move(*sent)};
}

}  // namespace vorn::desktop::native_sync
