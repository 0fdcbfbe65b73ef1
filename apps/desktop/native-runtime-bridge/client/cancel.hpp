#pragma once

// The cancellation flag of one client operation. The SDK's cancel call sets it from
// any thread; the loopback client only reads it, before every wait and every pass
// of its request loop. Set once, never cleared.

#include <atomic>
#include <memory>

namespace vorn::client {

using CancelFlag = std::atomic<bool>;

// A shared reference to one flag, clear when made. Every holder (the caller, each
// running request) keeps the flag alive; copies share it.
class CancelHandle {
 public:
  CancelHandle() : flag_(std::make_shared<CancelFlag>(false)) {}

  void cancel() const noexcept { flag_->store(true); }
  [[nodiscard]] bool cancelled() const noexcept { return flag_->load(); }
  [[nodiscard]] const CancelFlag& flag() const noexcept { return *flag_; }

 private:
  std::shared_ptr<CancelFlag> flag_;
};

}  // namespace vorn::client
