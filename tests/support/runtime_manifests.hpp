#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "records/manifest.hpp"

// Runtime manifests for tests and benchmarks: valid ones that a case changes.

inline vorn::records::FileRef payload_file(std::string path, std::uint64_t size = 10,
                                           std::optional<std::uint16_t> mode = 0755) {
  return vorn::records::FileRef{std::move(path), size, std::string(64, 'c'), mode};
}

// A valid linux-x64 manifest of version 0.3.21 with the two required resources.
inline vorn::records::RuntimeManifest valid_manifest() {
  return vorn::records::RuntimeManifest{
      .schema = "vorn-runtime-manifest/v1",
      .app_version = "0.3.21",
      .target = vorn::records::RuntimeTarget::linux_x64,
      .source = {std::string(40, 'a'), std::string(40, 'b')},
      .protocol = "vorn-runtime/v1",
      .auth_protocol = "vorn-native-auth/v1",
      .cli = payload_file("vorn"),
      .daemon = payload_file("vornd"),
      .resources = {payload_file("better_sqlite3.node", 1, 0644), payload_file("vorn_runtime_bridge.node", 2, 0644)},
      .engine_ticket = "vorn-launch/v1",
  };
}

// The same manifest for windows-x64: its executable names, no modes.
inline void to_windows(vorn::records::RuntimeManifest& m) {
  m.target = vorn::records::RuntimeTarget::windows_x64;
  m.cli.path = "vorn.exe";
  m.daemon.path = "vornd.exe";
  m.cli.mode.reset();
  m.daemon.mode.reset();
  for (auto& r : m.resources) r.mode.reset();
}

// The largest kind a release lists: all sixteen resources, each of 1 MiB.
inline vorn::records::RuntimeManifest full_manifest() {
  auto m = valid_manifest();
  for (auto* ref : {&m.cli, &m.daemon}) ref->size = 1048576;
  m.resources.clear();
  m.resources.push_back(payload_file("better_sqlite3.node", 1048576, 0644));
  for (int i = 0; i < 14; ++i) {
    m.resources.push_back(payload_file("lib/module-" + std::to_string(10 + i) + ".node", 1048576, 0644));
  }
  m.resources.push_back(payload_file("vorn_runtime_bridge.node", 1048576, 0644));
  return m;
}
