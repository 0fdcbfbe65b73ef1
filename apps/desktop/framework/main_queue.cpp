/*
 * Queues work under a mutex and has at most one idle source pending to drain it on the main loop.
 */
#include "framework/main_queue.hpp"

#include <glib.h>

namespace vorn::fw {

MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
  queue_.clear();
}

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::on_idle, this, nullptr);
}

int MainQueue::on_idle(void* self) {
  auto* queue = static_cast<MainQueue*>(self);
  {
    std::lock_guard lock(queue->mutex_);
    // Cleared before draining, so work posted from now on schedules a source again.
    queue->source_ = 0;
  }
  queue->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so the work may itself post; this loop then runs that too.
    work();
  }
}

void MainQueue::discard() {
  // Destroyed after the lock is released, since destroying captured objects may call post.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
}

}  // namespace vorn::fw
