#pragma once

// What the session tests read back: session.bin as stored in a folder, the
// hand-over state a reset leaves, and whether the session task was woken.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

#include "cloud/session_file.hpp"
#include "device/secret_store.hpp"
#include "session/handover_state.hpp"
#include "session/session_manager.hpp"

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

// Whether a wake permit waits: the next wait of the session task ends at once.
inline bool wake_waiting(SessionManager& manager) {
  boost::asio::io_context io;
  std::optional<fw::OnePermitWake::Outcome> outcome;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        outcome = co_await manager.task_wake().wait_for(std::chrono::hours(1));
      },
      boost::asio::detached);
  io.poll();
  const bool woken = outcome == fw::OnePermitWake::Outcome::woken;
  if (!outcome) manager.task_wake().wake();  // ends the parked wait before `io` goes
  io.poll();
  return woken;
}

}  // namespace vorn::desktop::session::test
