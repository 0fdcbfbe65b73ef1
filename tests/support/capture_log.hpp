#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/install.hpp"
#include "log/level.hpp"
#include "log/sinks.hpp"

// Installs a sink that keeps the process logger's lines (without their time) for
// the life of the object.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) { vorn::desktop::log::install_sinks({sink_}); }
  // From now on Debug records of every target are kept too.
  void include_debug() {
    debug_ = true;
    vorn::desktop::log::write_debug_for_tests(true);
  }
  ~CapturedLog() {
    if (debug_) vorn::desktop::log::write_debug_for_tests(false);
    vorn::desktop::log::install_sinks({});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // A copy: other threads may be logging meanwhile.
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->copy(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines;
    std::vector<std::string> copy() {
      const std::scoped_lock lock(mutex_);
      return lines;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t out;
      vorn::desktop::log::LineFormatter().format(msg, out);
      std::string line(out.data(), out.size() - 1);
      lines.push_back(line.substr(25));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  bool debug_ = false;
};
