#pragma once

// The one way work reaches the main thread: a FIFO drained by the GLib main loop.

#include <deque>
#include <functional>
#include <mutex>

namespace vorn::fw {

// Work posted from any thread runs on the thread that runs the default GLib main
// context, in the order it was posted (GLib idle sources alone do not promise an
// order between sources added from different threads). Work still queued when the
// queue is destroyed is dropped without running.
class MainQueue {
 public:
  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  void post(std::function<void()> work);
  // Runs everything queued so far on the calling thread (the main thread).
  void drain();
  // Drops everything queued, on the calling (main) thread.
  void discard();

 private:
  static int on_idle(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  unsigned source_ = 0;  // the pending idle source, 0 when none
};

}  // namespace vorn::fw
