/*
 * Starts POSIX threads and returns a failed start as its pthread error number. The three starters
 * share create_thread, which passes the work to thread_main on the heap; they differ in whether
 * the thread is joined before returning, detached, or left to a JoinableThread.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>
#include <string>
#include <utility>

namespace vorn::platform {
namespace {

using Work = std::move_only_function<void()>;

void* thread_main(void* arg) {
  // Taking ownership here destroys the work on the new thread, before a join can return.
  const std::unique_ptr<Work> work(static_cast<Work*>(arg));
  (*work)();
  return nullptr;
}

// Creates the thread, which then owns `work`; on failure `work` is released here.
// The name is set before this returns, so the thread is found by it at once.
Result<pthread_t, OsError> create_thread(const pthread_attr_t* attr, std::string_view name, Work work) {
  auto owned = std::make_unique<Work>(std::move(work));
  pthread_t thread{};
  // `owned` lets go only after success; by then the new thread may already have deleted the work,
  // so it must not be touched again.
  if (const int rc = pthread_create(&thread, attr, &thread_main, owned.get()); rc != 0) {
    return std::unexpected(OsError{rc});
  }
  (void)owned.release();
  // The kernel keeps 15 bytes of a thread's name and refuses longer ones.
  pthread_setname_np(thread, std::string(name.substr(0, 15)).c_str());
  return thread;
}

}  // namespace

Result<void, OsError> run_on_thread_with_stack(std::size_t stack_size, std::string_view name,
                                               const std::function<void()>& work) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(OsError{rc});
  const int rc = pthread_attr_setstacksize(&attr, stack_size);
  // Capturing `work` by reference holds because this function joins the thread before it returns.
  auto thread = rc == 0 ? create_thread(&attr, name, [&work] { work(); })
                        : Result<pthread_t, OsError>(std::unexpected(OsError{rc}));
  pthread_attr_destroy(&attr);
  if (!thread) return std::unexpected(thread.error());
  pthread_join(*thread, nullptr);
  return {};
}

Result<void, OsError> start_detached_thread(std::string_view name, Work work) {
  const auto thread = VORN_TRY(create_thread(nullptr, name, std::move(work)));
  pthread_detach(thread);
  return {};
}

// A plain move would leave the source's optional engaged, and both objects would join the same
// thread.
JoinableThread::JoinableThread(JoinableThread&& other) noexcept : thread_(std::exchange(other.thread_, std::nullopt)) {}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is waited for first, since overwriting its handle would leave it
    // unjoined.
    join();
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

void JoinableThread::join() {
  // The handle is cleared before the wait, so a second join(), or the destructor after one, does
  // nothing.
  if (thread_) pthread_join(static_cast<pthread_t>(*std::exchange(thread_, std::nullopt)), nullptr);
}

Result<JoinableThread, OsError> start_joinable_thread(std::string_view name, Work work) {
  JoinableThread started;
  started.thread_ = static_cast<std::uintptr_t>(VORN_TRY(create_thread(nullptr, name, std::move(work))));
  return started;
}

}  // namespace vorn::platform
