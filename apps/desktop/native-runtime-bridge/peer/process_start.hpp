#pragma once

// The start identity of this process: the boot it runs in and its start time in
// clock ticks since that boot. A process id can be reused; the pair cannot.

#include "records/instance.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::peer {

// The "linux" start identity of the current process. A failed read gives its
// system error; an empty value the generic refusal.
[[nodiscard]] runtime::IoResult<records::ProcessStart> process_creation_time();

}  // namespace vorn::peer
