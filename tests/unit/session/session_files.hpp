#pragma once

// What the session tests read back: session.bin as stored in a folder, and the
// hand-over state a reset leaves.

#include <filesystem>
#include <optional>

#include "cloud/session_file.hpp"
#include "device/secret_store.hpp"
#include "session/handover_state.hpp"

namespace vorn::desktop::session::test {

// session.bin of `folder` as a record; none when missing or unreadable.
inline std::optional<cloud::SessionFile> stored_session(const std::filesystem::path& folder) {
  const auto read = device::read_secret_store_file(folder, "session.bin", true);
  if (!read || !*read) return std::nullopt;
  auto file = cloud::SessionFile::deserialize((*read)->view());
  if (!file) return std::nullopt;
  return std::move(*file);
}

// A hand-over state with nothing observed.
inline DaemonHandoverState reset_to(HandoverSession session) {
  DaemonHandoverState state;
  state.session = session;
  return state;
}

}  // namespace vorn::desktop::session::test
