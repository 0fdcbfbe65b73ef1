#include "protection/native_socket.hpp"

#include "platform/environment.hpp"
#include "platform/process_owner.hpp"

namespace vorn::protection {

std::string format_native_pipe_name(std::string_view id) { return "vorn-native-" + std::string(id); }

std::string native_socket_folder() {
  // An empty or relative value is no runtime folder at all and is ignored.
  const auto runtime_dir = platform::environment_variable("XDG_RUNTIME_DIR");
  if (runtime_dir && runtime_dir->starts_with('/')) return *runtime_dir + "/vorn";
  return "/tmp/vorn-" + std::to_string(platform::process_owner_facts().effective_uid);
}

std::string native_socket_path(std::string_view id) {
  return native_socket_folder() + "/" + format_native_pipe_name(id);
}

}  // namespace vorn::protection
