#include "platform/service_control.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/environment.hpp"
#include "platform/scoped_fd.hpp"
#include "platform/system_units.hpp"
#include "platform/thread.hpp"

namespace vorn::platform {
namespace {

constexpr std::string_view kMainThreadName = "vorn-svc-main";

// The dispatcher's wake-up: an eventfd made once and kept for the process's life,
// so a signal handler running while a dispatcher ends never writes to a closed or
// reused descriptor.
int wake_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd(), &one, sizeof one);
}

void drain_wake() {
  std::uint64_t count = 0;
  (void)!::read(wake_fd(), &count, sizeof count);
}

std::atomic<bool> stop_signalled{false};
std::atomic<int> signal_wake_fd{-1};

// Runs in signal context: only async-signal-safe work.
void on_stop_signal(int) {
  const int saved = errno;
  stop_signalled.store(true);
  const std::uint64_t one = 1;
  (void)!::write(signal_wake_fd.load(), &one, sizeof one);
  errno = saved;
}

// SIGTERM turned into a stop request for as long as the owner lives; the previous
// disposition comes back afterwards.
class StopSignal {
 public:
  static Result<StopSignal, OsError> install() {
    signal_wake_fd.store(wake_fd());
    StopSignal signal;
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &signal.previous_) != 0) return fail(last_os_error());
    signal.installed_ = true;
    return signal;
  }
  StopSignal(StopSignal&& other) noexcept
      : previous_(other.previous_), installed_(std::exchange(other.installed_, false)) {}
  StopSignal& operator=(StopSignal&&) = delete;
  ~StopSignal() {
    if (installed_) ::sigaction(SIGTERM, &previous_, nullptr);
  }

 private:
  StopSignal() = default;
  struct sigaction previous_ {};
  bool installed_ = false;
};

// The process's one dispatcher.
struct Dispatcher {
  std::mutex mutex;
  bool running = false;
  std::uint64_t run = 0;  // counts the runs; a status handle names one
  std::string service_name;
  ScopedFd notify;
  ServiceControlHandler handler;
  bool main_returned = false;
};

Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

// The datagram socket NOTIFY_SOCKET names: a path, or "@" and a name in the
// abstract namespace.
Result<ScopedFd, OsError> connect_notify_socket() {
  const auto name = environment_variable("NOTIFY_SOCKET");
  if (!name || name->empty()) return fail(OsError{ENOENT});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((name->front() != '/' && name->front() != '@') || name->size() >= sizeof address.sun_path) {
    return fail(OsError{EINVAL});
  }
  std::memcpy(address.sun_path, name->data(), name->size());
  if (name->front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size());
  ScopedFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(last_os_error());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return fail(last_os_error());
  return socket;
}

// One report as the manager reads it: start and stop pending extend its time-out
// by the wait hint, running is readiness, stopped carries the exit code.
std::string notify_message(const ServiceStatus& status) {
  const std::string checkpoint = std::to_string(status.checkpoint);
  const std::string extend = "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint_ms} * 1000);
  switch (status.current_state) {
    case ServiceCurrentState::start_pending: return "STATUS=start pending " + checkpoint + "\n" + extend;
    case ServiceCurrentState::running: return "READY=1\nSTATUS=running";
    case ServiceCurrentState::stop_pending: return "STOPPING=1\nSTATUS=stop pending " + checkpoint + "\n" + extend;
    case ServiceCurrentState::stopped: break;
  }
  return "STATUS=stopped\nEXIT_STATUS=" + std::to_string(status.exit_code);
}

void end_run(Dispatcher& d) {
  const std::scoped_lock lock(d.mutex);
  d.running = false;
  d.service_name.clear();
  d.notify = ScopedFd();
  d.handler = nullptr;
}

}  // namespace

Result<void, OsError> run_service_dispatcher(std::string_view service_name, ServiceMain service_main) {
  Dispatcher& d = dispatcher();
  ScopedFd notify = VORN_TRY(connect_notify_socket());
  if (wake_fd() < 0) return fail(OsError{EMFILE});
  {
    const std::scoped_lock lock(d.mutex);
    if (d.running) return fail(OsError{EBUSY});
    d.running = true;
    ++d.run;
    d.service_name = service_name;
    d.notify = std::move(notify);
    d.main_returned = false;
  }
  stop_signalled.store(false);
  drain_wake();
  auto signal = StopSignal::install();
  if (!signal) {
    end_run(d);
    return fail(signal.error());
  }

  std::vector<std::string> args;
  if (auto unit = system_units().current_unit()) args.push_back(std::move(*unit));
  auto thread = start_joinable_thread(kMainThreadName, [&d, &service_main, args = std::move(args)]() mutable {
    service_main(std::move(args));
    const std::scoped_lock lock(d.mutex);
    d.main_returned = true;
    wake();
  });
  if (!thread) {
    end_run(d);
    return fail(thread.error());
  }
  for (;;) {
    pollfd wait{wake_fd(), POLLIN, 0};
    (void)::poll(&wait, 1, -1);
    drain_wake();
    ServiceControlHandler handler;
    {
      const std::scoped_lock lock(d.mutex);
      if (d.main_returned) break;
      // A stop signalled before the handler is registered waits for it.
      if (d.handler && stop_signalled.exchange(false)) handler = d.handler;
    }
    if (handler) handler(kServiceControlStop);
  }
  thread->join();
  end_run(d);
  return {};
}

std::optional<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                                    ServiceControlHandler handler) {
  Dispatcher& d = dispatcher();
  const std::scoped_lock lock(d.mutex);
  if (!d.running || d.service_name != service_name) return std::nullopt;
  d.handler = std::move(handler);
  wake();
  return ServiceStatusHandle{d.run};
}

bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  const std::string message = notify_message(status);
  const std::scoped_lock lock(d.mutex);
  if (!d.running || handle.run != d.run || !d.notify.valid()) return false;
  return ::send(d.notify.get(), message.data(), message.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

}  // namespace vorn::platform
