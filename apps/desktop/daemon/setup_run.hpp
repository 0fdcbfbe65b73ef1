#pragma once

// The one-shot set-up run: before a fresh daemon start the payload's daemon runs
// once as "--runtime-setup --lifecycle desktop --home HOME", which registers the
// data home as a runtime home of lifecycle "desktop". The child is neither tracked
// nor tied to this program; it gets this program's environment and the null device
// for its standard input, output and error, and is ended after 180 s. The run owns
// its child: however the run is left (given up, failed, or dropped with its task)
// a child still there is killed and reaped before the run is gone, so no set-up
// outlives the start that began it or meets the next start on the same home.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/clock.hpp"
#include "daemon/installed_payload.hpp"
#include "daemon/start_error.hpp"

namespace vorn::desktop::daemon {

inline constexpr std::chrono::seconds kSetupDeadline{180};
inline constexpr std::chrono::milliseconds kSetupPoll{20};

// The arguments after the program.
[[nodiscard]] std::vector<std::string> setup_arguments(const std::filesystem::path& data_home);

// Runs the set-up on the calling task's executor, its waits those of the
// supervision clock; after an exit 0 the payload is proved again. Success, or the
// failure that ends the start ("the program is exiting" once `abandon` is raised).
[[nodiscard]] boost::asio::awaitable<StartResult<void>> run_runtime_setup(const InstalledRuntime& runtime,
                                                                         const std::filesystem::path& data_home,
                                                                         OneShotSignal& abandon);

#ifdef VORN_TEST_HOOKS
// Sees each set-up child right after its spawn, and each exit query.
class SetupRunObserver {
 public:
  virtual ~SetupRunObserver() = default;
  virtual void spawned(pid_t pid) = 0;
  virtual void queried() = 0;
};
void observe_setup_runs(SetupRunObserver* observer);
// While set, the spawn of a set-up child fails as if the program could not start.
void fail_setup_spawns(bool fail);
#endif

}  // namespace vorn::desktop::daemon
