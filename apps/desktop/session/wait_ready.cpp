/*
 * Runs the session refresh task up to four times until no daemon logout is owed and no sign-out is
 * requested, then returns without telling its caller whether that was reached or the rounds ran
 * out.
 */
#include <chrono>

#include "daemon/clock.hpp"
#include "daemon/session_sync.hpp"
#include "framework/shared_objects.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

namespace {
constexpr int kReadyCycles = 4;
constexpr std::chrono::milliseconds kReadyPause{1000};
}  // namespace

boost::asio::awaitable<void> SessionManager::wait_ready(const fw::SharedObjects& objects) {
  for (int cycle = 0; cycle < kReadyCycles; ++cycle) {
    const bool logout_owed = lock_state()->daemon_logout_owed;
    if (!logout_owed && !signout_requested()) co_return;
    // The first round starts at once, so four rounds sleep at most three times, 3 s in all.
    if (cycle > 0) {
      const auto clock = daemon::supervision_clock();
      auto pausing = clock->sleep(kReadyPause);
      co_await std::move(pausing);
    }
    const auto step = objects.get<daemon::SessionRefreshTask>();
    if (!step) co_return;
    auto running = step->run();
    co_await std::move(running);
  }
}

}  // namespace vorn::desktop::session
