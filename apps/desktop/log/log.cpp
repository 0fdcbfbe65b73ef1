/*
 * Passes records that clear the level table to the installed sinks, and closes the log after a
 * final record. Writers take a snapshot of the sink list and then hold a shared lock while they
 * write. The final record takes the same lock exclusively, so it waits for writers under way and
 * turns away those that follow.
 */
#include "log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <shared_mutex>

#include "log/install.hpp"
#include "log/sinks.hpp"

namespace vorn::desktop::log {
namespace {

using Sinks = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

// A static inside the function is built on first use, so a record logged during static
// initialisation finds a valid, empty pointer.
std::atomic<std::shared_ptr<const Sinks>>& installed() {
  static std::atomic<std::shared_ptr<const Sinks>> sinks;
  return sinks;
}

// Writers share it; the last record takes it alone, so no record ends after it.
std::shared_mutex& last_record() {
  static std::shared_mutex mutex;
  return mutex;
}
bool g_closed = false;  // under last_record()

// The target travels as spdlog's logger name, which is where the line formatter reads it back.
void write_to(const Sinks& sinks, Level level, std::string_view target, std::string_view message) {
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : sinks) sink->log(msg);
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  if (!is_written(target, level)) return;
  const auto sinks = installed().load(std::memory_order_acquire);
  if (!sinks) return;
  const std::shared_lock lock(last_record());
  if (g_closed) return;
  write_to(*sinks, level, target, message);
}

void write_last(Level level, std::string_view target, std::string_view message) {
  const std::unique_lock lock(last_record());
  if (g_closed) return;
  // Set before the sinks and the level are looked at, so the log closes even when this record
  // itself is not written.
  g_closed = true;
  const auto sinks = installed().load(std::memory_order_acquire);
  if (!sinks || !is_written(target, level)) return;
  write_to(*sinks, level, target, message);
  for (const auto& sink : *sinks) sink->flush();
}

// A writer still using the previous list holds its own reference, so the old sinks live until that
// write ends.
void install_sinks(Sinks sinks) {
  installed().store(std::make_shared<const Sinks>(std::move(sinks)), std::memory_order_release);
}

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

}  // namespace vorn::desktop::log
