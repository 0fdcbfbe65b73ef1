// Starts a Supervisor over the data home named by its second argument, with its
// first argument as the resource folder, runs the daemon start as the program's
// set-up step does, prints the spawned child's pid and waits to be killed.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/start.hpp"
#include "daemon/supervisor.hpp"

int main(int argc, char** argv) {
  namespace daemon = vorn::desktop::daemon;
  if (argc != 3) return 2;
  const std::filesystem::path resources = argv[1];
  daemon::Supervisor::Parts parts;
  parts.home = std::make_shared<daemon::SupervisedHome>(daemon::DataHome{argv[2], daemon::DataDirSource::Env});
  parts.emitter = [](std::string_view, std::string) -> vorn::Result<void, std::string> { return {}; };
  auto supervisor = std::make_shared<daemon::Supervisor>(std::move(parts));
  vorn::fw::SharedObjects objects;
  objects.manage(supervisor);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::thread_pool blocking(2);
  daemon::SupervisionApp app;
  app.objects = &objects;
  app.tasks = io.get_executor();
  app.blocking = blocking.get_executor();
  app.resource_folder = [resources]() -> vorn::Result<std::filesystem::path, std::string> { return resources; };
  app.version = "0.3.21";
  auto started = boost::asio::co_spawn(io, daemon::start_daemon_then_sync(app), boost::asio::use_future);
  std::thread runtime([&io] { io.run(); });
  started.wait();
  const auto state = supervisor->lock_state();
  if (!state->child) return 1;
  std::printf("child %d\n", state->child->process.pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
