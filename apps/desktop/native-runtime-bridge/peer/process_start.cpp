/*
 * Pairs the boot id with the start ticks of the calling process; a failed platform read returns
 * early through VORN_TRY, before the emptiness test is reached.
 */
#include "peer/process_start.hpp"

#include <unistd.h>

#include "platform/process.hpp"

namespace vorn::peer {

runtime::IoResult<records::ProcessStart> process_creation_time() {
  using runtime::from_os;
  auto boot = VORN_TRY(from_os(platform::boot_id()));
  auto ticks = VORN_TRY(from_os(platform::process_start_ticks(::getpid())));
  if (boot.empty() || ticks.empty()) return std::unexpected(runtime::generic_refusal());
  return records::ProcessStart{records::ProcessStart::Linux{std::move(boot), std::move(ticks)}};
}

}  // namespace vorn::peer
