#pragma once
// A process-wide table that stands a small number for a Windows object: the seam's classes keep an
// int where the other host keeps a descriptor, so their layout is the same on both hosts.
#include <memory>
#include <mutex>
#include <vector>

namespace kvos::win {

template <class T>
class Slots {
 public:
  int put(std::unique_ptr<T> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!items_[i]) {
        items_[i] = std::move(item);
        return static_cast<int>(i);
      }
    }
    items_.push_back(std::move(item));
    return static_cast<int>(items_.size() - 1);
  }
  // The item stays owned by the table; the caller keeps its number while it uses it.
  T* get(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot >= 0 && static_cast<std::size_t>(slot) < items_.size() ? items_[slot].get() : nullptr;
  }
  std::unique_ptr<T> take(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot < 0 || static_cast<std::size_t>(slot) >= items_.size()) return nullptr;
    return std::move(items_[slot]);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> items_;
};

}  // namespace kvos::win
