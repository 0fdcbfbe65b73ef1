#pragma once

// Starts a program with an argument vector (no shell) and the test's environment,
// each given "NAME=value" entry in place of an inherited one of that name. Gives the
// child's pid, or -1.

#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

inline pid_t spawn_program(std::vector<std::string> args, std::vector<std::string> env,
                           const posix_spawn_file_actions_t* actions = nullptr) {
  const std::size_t given = env.size();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (std::size_t i = 0; i < given && !replaced; ++i) {
      replaced = entry.starts_with(std::string_view(env[i]).substr(0, env[i].find('=') + 1));
    }
    if (!replaced) env.emplace_back(entry);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}
