#include "log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>

#include "log/install.hpp"
#include "log/sinks.hpp"

namespace vorn::desktop::log {
namespace {

using Sinks = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

std::atomic<std::shared_ptr<const Sinks>>& installed() {
  static std::atomic<std::shared_ptr<const Sinks>> sinks;
  return sinks;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  if (!is_written(target, level)) return;
  const auto sinks = installed().load(std::memory_order_acquire);
  if (!sinks) return;
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : *sinks) sink->log(msg);
}

void install_sinks(Sinks sinks) {
  installed().store(std::make_shared<const Sinks>(std::move(sinks)), std::memory_order_release);
}

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

}  // namespace vorn::desktop::log
