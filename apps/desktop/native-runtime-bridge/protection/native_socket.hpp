#pragma once

// Where the native peer socket lives, which both the daemon side (which binds it)
// and the desktop (which connects to it) derive the same way.

#include <string>
#include <string_view>

namespace vorn::protection {

// The socket's file name for an instance id: "vorn-native-" and the id unchanged.
[[nodiscard]] std::string format_native_pipe_name(std::string_view id);

// "$XDG_RUNTIME_DIR/vorn" when that variable holds an absolute path, else
// "/tmp/vorn-<uid>".
[[nodiscard]] std::string native_socket_folder();

// The folder above joined with the socket's file name.
[[nodiscard]] std::string native_socket_path(std::string_view id);

}  // namespace vorn::protection
