// Inside the common library: the objects behind HANDLE values and the one lock under which every
// waitable object changes state. Not part of the library's interface.
//
// Waits work as the system they stand in for: a waiter registers with every object it waits on;
// whoever changes an object's state (set, release, thread end) then tries to satisfy the waiters
// of that object in arrival order and hands the object over (an auto-reset event is reset, a
// semaphore counted down, a mutex owned) before it wakes the waiter. Wait-all takes all objects
// in one step under the lock, and a pulse releases exactly the threads waiting at that moment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/memory/library_object.h"
#include "common/system/current_tid.h"
#include "common/system/handle.h"

enum class CvHandleKind : uint32_t {
  kFile = 1,
  kFind,
  kEvent,
  kMutex,
  kSemaphore,
  kThread,
  kProcess,
  kSharedMemory,
  kNamedMutex,
};

class CvHandleObject : public CvLibraryObject {
 public:
  static constexpr uint32_t kMagic = 0x48764376;  // "vCvH"

  explicit CvHandleObject(CvHandleKind kind) : kind_(kind) {}
  virtual ~CvHandleObject() { magic_ = 0; }
  CvHandleObject(const CvHandleObject&) = delete;
  CvHandleObject& operator=(const CvHandleObject&) = delete;

  CvHandleKind kind() const { return kind_; }
  bool valid() const { return magic_ == kMagic; }
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Called when the caller's handle is closed, before the reference is dropped.
  virtual bool OnClose() { return true; }
  virtual bool waitable() const { return false; }

 private:
  uint32_t magic_ = kMagic;
  CvHandleKind kind_;
  std::atomic<int> refs_{1};
};

// The object behind handle h when it is one of the library's objects of that kind; null otherwise.
CvHandleObject* CvHandleLookup(HANDLE h);
template <typename T>
T* CvHandleAs(HANDLE h, CvHandleKind kind) {
  CvHandleObject* o = CvHandleLookup(h);
  return (o != nullptr && o->kind() == kind) ? static_cast<T*>(o) : nullptr;
}
inline HANDLE CvToHandle(CvHandleObject* o) { return static_cast<HANDLE>(o); }

// Pseudo handles of the calling process and thread.
#define CV_PSEUDO_PROCESS (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define CV_PSEUDO_THREAD (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))

struct CvWaiter;

class CvWaitable : public CvHandleObject {
 public:
  using CvHandleObject::CvHandleObject;
  bool waitable() const override { return true; }
  // Under CvSyncLock(): can thread tid take the object now?
  virtual bool IsReady(unsigned tid) const = 0;
  // Under CvSyncLock(): takes the object for thread tid; true when it was abandoned.
  virtual bool Acquire(unsigned tid) { (void)tid; return false; }

  std::vector<CvWaiter*> waiters;  // in arrival order, guarded by CvSyncLock()
};

std::mutex& CvSyncLock();
// Under the lock: hands obj to those of its waiters that can now be satisfied.
void CvSyncNotify(CvWaitable* obj);
// Waits on objs (references held by the caller) with the lock held in lk; returns a wait result.
unsigned CvSyncWaitLocked(std::unique_lock<std::mutex>& lk, CvWaitable* const* objs, unsigned count,
                          bool wait_all, unsigned ms);

// Marks the mutexes the calling thread still owns as abandoned (thread end).
void CvAbandonOwnedMutexes();
