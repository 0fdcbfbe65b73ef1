#pragma once

// The runtime-host stand-in: a copy of node as a payload's vornd, running the
// stand-in script with the built bridge module as the payload's module. Targets
// that use it call vorn_use_runtime_host() in CMake, which defines the paths below.

#include <string>
#include <vector>

#include "payload_fixture.hpp"

inline PayloadPrograms runtime_host_programs() { return {VORN_NODE_EXECUTABLE, {}, VORN_BRIDGE_MODULE}; }

inline const std::string& runtime_host_script() {
  static const std::string script = VORN_RUNTIME_HOST_SCRIPT;
  return script;
}

// Variables the host process needs besides the test's: a sanitized module needs
// the sanitizer runtime loaded into node first.
inline std::vector<std::string> runtime_host_env() {
  const std::string preload = VORN_NODE_PRELOAD;
  if (preload.empty()) return {};
  return {"LD_PRELOAD=" + preload};
}
