// singleton<T>: base of the process-wide objects (download manager, game file system, web views).
//
// Each T has one instance pointer, null at start, reached with singleton<T>::Instance(). A class lists
// singleton<T> as its first base and offers module-level create and destroy functions built on
// singleton<T>::Create and singleton<T>::Destroy:
//
//   bool CreateDownloadManager() { return singleton<DownloadManager>::Create(); }
//
// Create refuses a second instance (false, nothing done); Destroy on a null instance does nothing.
// Both are safe when threads race: exactly one racing Create succeeds. If the constructor throws, the
// memory goes back and the exception goes on.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

template <class T>
class singleton {
 public:
  static T* Instance() { return instance_.load(std::memory_order_acquire); }

  template <class... Args>
  static bool Create(Args&&... args) {
    std::lock_guard<std::mutex> hold(lock_);
    if (instance_.load(std::memory_order_relaxed) != nullptr) return false;
    T* object = new T(std::forward<Args>(args)...);
    instance_.store(object, std::memory_order_release);
    return true;
  }

  // The pointer stays set while the object is being destroyed, as users may still look at it.
  static void Destroy() {
    std::lock_guard<std::mutex> hold(lock_);
    T* object = instance_.load(std::memory_order_relaxed);
    if (object == nullptr) return;
    delete object;  // through the virtual destructor where T has one
    instance_.store(nullptr, std::memory_order_release);
  }

 protected:
  singleton() = default;
  ~singleton() = default;

 private:
  static inline std::atomic<T*> instance_{nullptr};
  static inline std::mutex lock_;
};
