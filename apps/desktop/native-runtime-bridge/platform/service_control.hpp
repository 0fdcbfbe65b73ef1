#pragma once

// A process run as a service by the system's service manager: the dispatcher that
// connects the process to the manager and starts the service's main function, the
// control handler the manager's stop and shutdown requests reach, and the status
// reports. A process runs one dispatcher at a time.
//
// On this host the manager is systemd: the dispatcher needs the notify socket that
// NOTIFY_SOCKET names, each report is one datagram to it, and SIGTERM stands for
// both the stop and the shutdown request (while the dispatcher runs, SIGTERM only
// reaches the control handler; the runtime host must leave the signal to it).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

inline constexpr std::uint32_t kServiceOwnProcess = 16;
inline constexpr std::uint32_t kServiceAcceptStopAndShutdown = 5;

enum class ServiceCurrentState : std::uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

struct ServiceStatus {
  std::uint32_t service_type = kServiceOwnProcess;
  ServiceCurrentState current_state = ServiceCurrentState::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;
  std::uint32_t specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
};

// Names the service whose handler was registered with the running dispatcher.
struct ServiceStatusHandle {
  std::uint64_t run = 0;
};

// The service's main function: given the manager's arguments, the first naming the
// service (on this host: the unit the process runs in; none when that is unknown).
using ServiceMain = std::function<void(std::vector<std::string> args)>;
using ServiceControlHandler = std::function<void(std::uint32_t control)>;

// Connects to the manager, starts `service_main` on a thread of its own and, on the
// calling thread, passes every control to the handler registered meanwhile, until
// `service_main` has returned. Fails without starting anything when the process
// was not started by the manager (no notify socket) or a dispatcher runs already.
[[nodiscard]] Result<void, OsError> run_service_dispatcher(std::string_view service_name, ServiceMain service_main);

// Registers the handler of `service_name` with the running dispatcher; nothing when
// no dispatcher runs for that name.
[[nodiscard]] std::optional<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                                                  ServiceControlHandler handler);

// Reports the service's status; false when the report could not be made.
[[nodiscard]] bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace vorn::platform
