#pragma once

// auth-install.bin binds this desktop's native sessions to one runtime install: the
// first binding creates it with the paired daemon's install id and a fresh
// authority epoch; every later binding must name the same install.

#include <string_view>

#include "common/result.hpp"
#include "native_transport/error_code.hpp"
#include "native_transport/session_manager.hpp"

namespace vorn::desktop::native_transport {

// Success when auth-install.bin names `install_id` (creating it when absent; a
// writer that lost the race to create it reads the winner's file); another id is
// `DeviceKeyConflict`; every other failure `Unavailable`.
[[nodiscard]] Result<void, NativeErrorCode> ensure_install_file(SessionManager& session, SessionFileContext& files,
                                                                std::string_view install_id);

}  // namespace vorn::desktop::native_transport
