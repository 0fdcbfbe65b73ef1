#pragma once

// What the framework's own plug-ins reach inside the application.

#include "framework/app.hpp"
#include "framework/core.hpp"

namespace vorn::fw {
// Gives the plug-ins the framework's main-thread JSON reader.
struct PluginAccess {
  static JSCContext* json_context(AppHandle& app) { return app.core_->json_context; }
};
}  // namespace vorn::fw
