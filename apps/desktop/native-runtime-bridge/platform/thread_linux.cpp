#include "platform/thread.hpp"

#include <pthread.h>

#include <string>

namespace vorn::platform {
namespace {

struct ThreadStart {
  const std::function<void()>* work;
  std::string name;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  pthread_setname_np(pthread_self(), start->name.c_str());
  (*start->work)();
  return nullptr;
}

}  // namespace

Result<void, OsError> run_on_thread_with_stack(std::size_t stack_size, std::string_view name,
                                               const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(OsError{rc});
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  ThreadStart start{&work, std::string(name.substr(0, 15))};
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(OsError{rc});
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vorn::platform
