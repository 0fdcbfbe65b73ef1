// Spawns the program named by its first argument (the rest are its arguments) as
// the daemon child is spawned, prints the child's pid and waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/spawner.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vorn::desktop::daemon::DaemonCommand command;
  command.program = argv[1];
  for (int i = 2; i < argc; ++i) command.args.emplace_back(argv[i]);
  auto child = vorn::desktop::daemon::spawn_daemon(command);
  if (!child) return 1;
  std::printf("child %d\n", child->process.pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
