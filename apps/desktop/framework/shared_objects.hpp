#pragma once

// Objects shared by every command handler and task, looked up by type.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vorn::fw {

// A type registered twice keeps the object registered first; the later one is
// released by the caller's shared_ptr. Safe to use from any thread.
class SharedObjects {
 public:
  // Returns false (and keeps the first object) when T is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // Drops every object; each is destroyed here unless a handle elsewhere still holds
  // it.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(objects_);
    }
  }

  // The registered object of type T, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace vorn::fw
