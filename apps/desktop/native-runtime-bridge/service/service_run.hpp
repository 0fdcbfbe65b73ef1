#pragma once

// The daemon run as its home's system service. The service's dispatcher runs on
// the thread "vorn-runtime-scm"; the service's main function validates the unit
// and the account and reports start pending twice, which lets begin return; the
// daemon then reports running once its listener is published, polls for a stop or
// shutdown request, and reports stopped when it closes. A process holds at most one
// run, in a process-wide slot.

#include <memory>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "runtime_error/runtime_error.hpp"
#include "service/service_config.hpp"

namespace vorn::service {

inline constexpr std::string_view kServiceAccountAdministrator = "runtime service account is administrator";

// Whether an account is one the service must never run under: a user id 0 in any
// of its four places, a group 0 among its groups, or any effective or permitted
// capability.
[[nodiscard]] bool is_administrator_account(const platform::ProcessCredentials& credentials);

// Success when this process's account may run the service; PermissionDenied
// "runtime service account is administrator" when it may not, "Windows runtime
// service unavailable" when the account cannot be read.
[[nodiscard]] IoResult<void> check_service_account();

// Starts the service run of `home`, whose registration must be persistent and name
// the payload this executable runs from, and returns once the service has been
// validated; a failure has ended the run again.
[[nodiscard]] IoResult<void> begin_runtime_service(std::string_view home);

struct ServiceRun;

class RuntimeService {
 public:
  std::shared_ptr<ServiceRun> run;      // shared with the dispatcher and the service's main function
  platform::JoinableThread dispatcher;  // "vorn-runtime-scm"

  // Reports running, after the lease and the published instance have been
  // accepted; nothing when a stop was requested first.
  [[nodiscard]] static IoResult<void> report_running();
  // Whether a stop or shutdown was requested.
  [[nodiscard]] static IoResult<bool> should_stop();
  // Reports stopped, ends the run and waits for the dispatcher.
  [[nodiscard]] static IoResult<void> close();
};

}  // namespace vorn::service
