#pragma once

// How the session manager keeps its state on disk: session.bin settled while signed
// out, the install fence of auth-install.bin checked and renewed, and the random
// identifiers of its requests and operations. A write that fails after memory
// changed latches `persistence_failed`, so memory and disk never silently disagree.

#include <cstdint>
#include <filesystem>

#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "native_transport/error_code.hpp"
#include "native_transport/session_manager.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

// A random lower-case UUID of version 4 from getrandom(2), else OpenSSL's
// generator; "auth.native.unavailable" when neither gives bytes.
[[nodiscard]] Result<SecretText, native_transport::NativeErrorCode> session_random_uuid();

enum class FenceCheck : std::uint8_t { matches, mismatch, unknown };

// ok for `matches`; "auth.native.unauthorized" for `mismatch`, "auth.native.unavailable"
// for `unknown`.
[[nodiscard]] Result<void, native_transport::NativeErrorCode> fence_result(FenceCheck check);

// Whether `file` names `fence`: the install id and an authority epoch both present
// and equal byte for byte.
[[nodiscard]] bool install_file_matches_fence(const native_transport::NativeInstallFile& file,
                                              const cloud::NativeAuthFence& fence);

// Whether `fence` is the current fence of auth-install.bin in the manager's home.
// Unknown while `persistence_failed` is latched and when the file is missing or
// unreadable; a file without an epoch never matches. Takes no lock.
[[nodiscard]] FenceCheck check_install_fence(SessionManager& manager, const cloud::NativeAuthFence& fence);

// Gives auth-install.bin a new authority epoch, so every session carrying the old
// fence is refused from now on. A missing file or one without an epoch is left as
// it is; a file that cannot be read is "auth.native.unavailable". Takes no lock.
[[nodiscard]] Result<void, native_transport::NativeErrorCode> bump_install_fence(SessionManager& manager);

// Writes auth-install.bin in `folder`: create-only never replaces a file another
// writer made first (AlreadyPresent); otherwise the store's writer replaces it. A
// failed write latches `persistence_failed`: "auth.native.unavailable".
[[nodiscard]] Result<native_transport::InstallWrite, native_transport::NativeErrorCode> write_install_file(
    SessionManager& manager, const std::filesystem::path& folder, const native_transport::NativeInstallFile& record,
    bool create_only);

// session.bin while the manager holds no session (`state` is the locked state):
// a legacy record (v 1 without a native part) is removed and the removal's result
// returned; anything else latches `persistence_failed` and stays, except that a
// file construction already found unreadable is removed (memory never held it, and
// a latch would refuse every later sign-in).
[[nodiscard]] Result<void, std::string> settle_signed_out_session_file(SessionManager& manager,
                                                                       const SessionManager::State& state);

}  // namespace vorn::desktop::session
