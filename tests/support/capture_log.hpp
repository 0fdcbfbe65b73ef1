#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/install.hpp"
#include "log/sinks.hpp"

// Installs a sink that keeps the process logger's lines (without their time) for
// the life of the object.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) { vorn::desktop::log::install_sinks({sink_}); }
  ~CapturedLog() { vorn::desktop::log::install_sinks({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  [[nodiscard]] const std::vector<std::string>& lines() const { return sink_->lines; }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines;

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
};
