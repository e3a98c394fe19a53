// Inside the common library: per-thread objects kept out of the library's static TLS block.
//
// The library reads a few hot per-thread words through the initial-exec TLS model, which makes the
// loader place the library's whole TLS block in the static TLS area. A library loaded later with
// dlopen (a plug-in host, Python's ctypes) only finds the few hundred spare bytes glibc keeps there,
// so larger per-thread state lives behind a CvThreadSlot instead: each thread's object is made on
// its first use and released when the thread ends, also in threads the library did not start and
// in threads that were already running when the library was loaded.
//
// Users: the code-page converters (their iconv descriptors) and the random generators of the Cry*
// functions. Not part of the library's interface.
#pragma once

#include <cstdlib>
#include <new>

// The type-free part over one pthread key; a slot is made once and never destroyed, so threads that
// end while the process exits still release their objects.
class CvThreadSlotKey {
 public:
  using Release = void (*)(void* object);
  explicit CvThreadSlotKey(Release release) noexcept;
  CvThreadSlotKey(const CvThreadSlotKey&) = delete;
  CvThreadSlotKey& operator=(const CvThreadSlotKey&) = delete;

  // The calling thread's object, null when it has none (or the key could not be made).
  void* Find() const noexcept;
  // Hands `object` to the calling thread; false when it cannot be kept (the caller frees it).
  bool Keep(void* object) const noexcept;

 private:
  unsigned key_ = 0;
  bool ready_ = false;
};

// T is made with its default constructor on the C heap, not with the library's allocator: the log's
// allocation-failure line and the allocator's own thread-end work may reach a slot.
template <typename T>
class CvThreadSlot {
 public:
  CvThreadSlot() noexcept : key_(&Destroy) {}

  // The calling thread's object, made on its first call; null only when no memory is left.
  T* Get() noexcept {
    if (void* object = key_.Find()) return static_cast<T*>(object);
    return Make();
  }

 private:
  [[gnu::noinline]] T* Make() noexcept {
    void* memory = std::malloc(sizeof(T));
    if (memory == nullptr) return nullptr;
    T* object = new (memory) T();
    if (!key_.Keep(object)) {
      Destroy(object);
      return nullptr;
    }
    return object;
  }

  static void Destroy(void* object) {
    static_cast<T*>(object)->~T();
    std::free(object);
  }

  CvThreadSlotKey key_;
};
