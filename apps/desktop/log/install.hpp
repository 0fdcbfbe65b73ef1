#pragma once

// Installing the process logger's sinks. Start-up does it once (set_up_logging);
// a later install replaces the sinks for every thread at once.

#include <spdlog/sinks/sink.h>

#include <memory>
#include <vector>

namespace vorn::desktop::log {

void install_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

// Standard output, in the program's line format.
[[nodiscard]] std::shared_ptr<spdlog::sinks::sink> make_stdout_sink();

}  // namespace vorn::desktop::log
