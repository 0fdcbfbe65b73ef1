#pragma once

// Who this process is, for the admission of the daemon: its id, its start
// identity, and the SHA-256 of the executable it runs from, with every folder from
// "/" down to that executable and the executable itself held open and inspected.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

struct CurrentProcess {
  std::string started;  // the start ticks since boot, in decimal
  std::vector<protection::ObjectHandle> folder_handles;  // "/" first
  std::array<unsigned char, 32> image_sha256{};
  protection::ObjectHandle image_handle;
  std::uint32_t pid = 0;
};

// Folders above the payload's trust root must be real folders with one link;
// those at and below it must pass the install-folder rule; the executable the
// install-file rule, and it must be the very file this process's image came from.
[[nodiscard]] runtime::IoResult<CurrentProcess> describe_current_process();

}  // namespace vorn::home
