// Events, mutexes, semaphores and the waits over every waitable handle.
#include "common/system/sync.h"

#include <pthread.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>

#include "common/system/handle_object.h"

namespace {

// Keeps the state of events, semaphores and mutexes and lets a thread wait for one or all of up to
// 64 objects. Object state and waiter lists change under the single lock CvSyncLock. A wait first
// tries TrySatisfy on the spot; failing that, it queues a CvWaiter on each object and sleeps. Code
// that makes an object ready calls CvSyncNotify, which acquires the objects on the waiter's behalf
// before waking it. For mutexes the waiter then adds an entry to its thread's t_owned list,
// through which the thread's end marks them abandoned and passes them on.
struct EventObject : CvWaitable {
  explicit EventObject(bool manual) : CvWaitable(CvHandleKind::kEvent), manual_reset(manual) {}
  bool IsReady(unsigned) const override { return signaled; }
  bool Acquire(unsigned) override {
    // The first waiter satisfied clears an auto-reset event, so the next one in CvSyncNotify's
    // walk finds it not ready.
    if (!manual_reset) signaled = false;
    return false;
  }
  bool manual_reset;
  bool signaled = false;
};

// Acquire runs only after IsReady under the same lock, so count stays within 0 and max_count. It
// starts at 0: waits block until the first release.
struct SemaphoreObject : CvWaitable {
  explicit SemaphoreObject(int max) : CvWaitable(CvHandleKind::kSemaphore), max_count(max) {}
  bool IsReady(unsigned) const override { return count > 0; }
  bool Acquire(unsigned) override {
    --count;
    return false;
  }
  int max_count;
  int count = 0;
};

struct MutexObject;

// The mutexes a thread owns, so that its end can mark them abandoned.
struct OwnedMutexes {
  std::vector<MutexObject*> list;
  ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;

// The owner may acquire again without blocking; count is the nesting depth, so two waits need two
// releases. Acquire returns whether the last owner ended while holding the mutex, and clears the
// flag, so only one waiter is told.
struct MutexObject : CvWaitable {
  MutexObject() : CvWaitable(CvHandleKind::kMutex) {}
  bool IsReady(unsigned tid) const override { return owner == 0 || owner == tid; }
  // May run on the thread that released the mutex on behalf of a waiter; the new owner enters
  // the mutex in its own list when its wait returns (RegisterOwned).
  bool Acquire(unsigned tid) override {
    if (owner == 0) {
      owner = tid;
      count = 1;
    } else {
      ++count;
    }
    bool was_abandoned = abandoned;
    abandoned = false;
    return was_abandoned;
  }
  unsigned owner = 0;
  int count = 0;
  bool abandoned = false;
  bool listed = false;  // entered in the owner's list
};

// Under the lock, on the waiting thread: enters newly owned mutexes in the thread's list.
void RegisterOwned(CvWaitable* const* objs, unsigned count, unsigned tid) {
  for (unsigned i = 0; i < count; ++i) {
    if (objs[i]->kind() != CvHandleKind::kMutex) continue;
    auto* m = static_cast<MutexObject*>(objs[i]);
    // The owner test skips mutexes a wait for any did not take; listed keeps a nested acquire from
    // adding a second entry and reference.
    if (m->owner == tid && !m->listed) {
      m->listed = true;
      m->AddRef();  // the owning thread's list keeps the object alive
      t_owned.list.push_back(m);
    }
  }
}

// Sets abandoned before the notify, so that the waiter who gets the mutex sees kCvWaitFailed. The
// references of the list stay with the caller, who drops them after unlocking.
void AbandonLocked(std::vector<MutexObject*>& list, unsigned tid) {
  for (MutexObject* m : list) {
    m->listed = false;
    if (m->owner == tid) {
      m->owner = 0;
      m->count = 0;
      m->abandoned = true;
      CvSyncNotify(m);
    }
  }
}

OwnedMutexes::~OwnedMutexes() {
  if (list.empty()) return;
  std::vector<MutexObject*> owned;
  owned.swap(list);
  {
    std::lock_guard<std::mutex> lock(CvSyncLock());
    AbandonLocked(owned, CvCurrentTid());
  }
  for (MutexObject* m : owned) m->Release();
}

// Under the lock: signal one object as CvSignalAndWait does.
bool SignalLocked(CvHandleObject* o, unsigned tid);

bool ReleaseMutexLocked(MutexObject* m, unsigned tid) {
  // Only the owning thread may release; with count 2 the first release leaves 1 and the mutex
  // stays owned.
  if (m->owner != tid || m->count <= 0) {
    errno = EPERM;
    return false;
  }
  if (--m->count > 0) return true;
  // The owner must be cleared before the notify, or no waiter would find the mutex ready. The next
  // owner's RegisterOwned needs listed to be false to enter the mutex in its own list.
  m->owner = 0;
  m->listed = false;
  auto& list = t_owned.list;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == m) {
      list.erase(list.begin() + static_cast<long>(i));
      break;
    }
  }
  CvSyncNotify(m);
  m->Release();  // the reference of the owner's list; the caller still holds its own
  return true;
}

bool ReleaseSemaphoreLocked(SemaphoreObject* s, int count, int* previous) {
  // Subtracting avoids overflow in the sum. With max_count 5 and 3 units available, releasing 3
  // fails (3 > 2) and changes nothing; releasing 2 succeeds.
  if (count <= 0 || count > s->max_count - s->count) {
    errno = EINVAL;
    return false;
  }
  if (previous != nullptr) *previous = s->count;
  s->count += count;
  CvSyncNotify(s);
  return true;
}

bool SignalLocked(CvHandleObject* o, unsigned tid) {
  switch (o->kind()) {
    case CvHandleKind::kEvent: {
      auto* e = static_cast<EventObject*>(o);
      e->signaled = true;
      CvSyncNotify(e);
      return true;
    }
    case CvHandleKind::kMutex:
      return ReleaseMutexLocked(static_cast<MutexObject*>(o), tid);
    case CvHandleKind::kSemaphore:
      return ReleaseSemaphoreLocked(static_cast<SemaphoreObject*>(o), 1, nullptr);
    default:
      errno = EINVAL;
      return false;
  }
}

}  // namespace

// ---- the wait machinery ----

struct CvWaiter {
  // One per waiter, so a notify wakes just the thread whose wait was satisfied.
  std::condition_variable cv;
  CvWaitable* const* objs;
  unsigned count;
  bool wait_all;
  unsigned tid;
  // Set under the lock by CvSyncNotify once result is filled in; the sleeper tests it, so a
  // spurious wakeup does not end the wait.
  bool done = false;
  unsigned result = kCvWaitFailed;
};

std::mutex& CvSyncLock() {
  static std::mutex* lock = new std::mutex();  // never destroyed: threads may wait during exit
  return *lock;
}

__thread unsigned cv_current_tid_cache __attribute__((tls_model("initial-exec"))) = 0;

namespace {
// A forked child's thread has an id of its own; the cache it inherited names the parent's thread.
void ForgetTidInChild() { cv_current_tid_cache = 0; }
// Initialised for its side effect, the registration of the fork handler.
[[maybe_unused]] const int kForgetTidInChild = pthread_atfork(nullptr, nullptr, &ForgetTidInChild);
}  // namespace

unsigned CvFetchCurrentTid() {
  unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
  cv_current_tid_cache = tid;
  return tid;
}

// Does on request what ~OwnedMutexes does at thread exit. The swap empties the thread's list, so
// the destructor does not drop the same references again.
void CvAbandonOwnedMutexes() {
  std::vector<MutexObject*> owned;
  owned.swap(t_owned.list);
  if (owned.empty()) return;
  {
    std::lock_guard<std::mutex> lock(CvSyncLock());
    AbandonLocked(owned, CvCurrentTid());
  }
  for (MutexObject* m : owned) m->Release();
}

namespace {

// Under the lock: takes the objects of the wait when it can be satisfied now.
bool TrySatisfy(CvWaitable* const* objs, unsigned count, bool wait_all, unsigned tid, unsigned* result) {
  // Nothing is acquired until all objects are ready, so a wait for all never sleeps while holding
  // some of them.
  if (wait_all) {
    for (unsigned i = 0; i < count; ++i)
      if (!objs[i]->IsReady(tid)) return false;
    bool abandoned = false;
    for (unsigned i = 0; i < count; ++i) abandoned |= objs[i]->Acquire(tid);
    *result = abandoned ? kCvWaitFailed : kCvWaitSignaled;
    return true;
  }
  // The lowest ready index wins: with objects 1 and 3 ready, only 1 is acquired and the result is
  // 1, or 1000 if it was an abandoned mutex.
  for (unsigned i = 0; i < count; ++i) {
    if (objs[i]->IsReady(tid)) {
      bool abandoned = objs[i]->Acquire(tid);
      *result = abandoned ? kCvWaitFailed : i;
      return true;
    }
  }
  return false;
}

void Unregister(CvWaiter* w) {
  for (unsigned i = 0; i < w->count; ++i) {
    auto& list = w->objs[i]->waiters;
    for (size_t k = 0; k < list.size(); ++k) {
      if (list[k] == w) {
        list.erase(list.begin() + static_cast<long>(k));
        break;
      }
    }
  }
}

}  // namespace

// Call under the lock, after the state change. Waiters are tried in the order they queued, and one
// that cannot be satisfied yet stays queued. Each CvWaiter lives on its thread's stack; it stays
// valid here because that thread cannot return from its wait without the lock.
void CvSyncNotify(CvWaitable* obj) {
  if (obj->waiters.empty()) return;
  // A copy: satisfied waiters leave the lists while we walk.
  CvWaiter* local[16];
  std::vector<CvWaiter*> heap;
  CvWaiter** order = local;
  size_t n = obj->waiters.size();
  if (n > 16) {
    heap = obj->waiters;
    order = heap.data();
  } else {
    for (size_t i = 0; i < n; ++i) local[i] = obj->waiters[i];
  }
  for (size_t i = 0; i < n; ++i) {
    CvWaiter* w = order[i];
    // A wait for any that names the object twice is in the copy twice; acquiring for it again
    // would take a second unit.
    if (w->done) continue;
    if (TrySatisfy(w->objs, w->count, w->wait_all, w->tid, &w->result)) {
      w->done = true;
      Unregister(w);
      w->cv.notify_one();
    }
  }
}

unsigned CvSyncWaitLocked(std::unique_lock<std::mutex>& lk, CvWaitable* const* objs, unsigned count,
                          bool wait_all, unsigned ms) {
  unsigned tid = CvCurrentTid();
  unsigned result = kCvWaitFailed;
  if (TrySatisfy(objs, count, wait_all, tid, &result)) {
    RegisterOwned(objs, count, tid);
    return result;
  }
  // Zero only polls, without queueing a waiter.
  if (ms == 0) return kCvWaitTimeout;

  CvWaiter w;
  w.objs = objs;
  w.count = count;
  w.wait_all = wait_all;
  w.tid = tid;
  for (unsigned i = 0; i < count; ++i) objs[i]->waiters.push_back(&w);
  if (ms == INFINITE) {
    w.cv.wait(lk, [&] { return w.done; });
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The predicate is tested again at the deadline, so a wait satisfied just in time still
    // counts. Otherwise w has to leave the lists before its stack frame goes.
    if (!w.cv.wait_until(lk, deadline, [&] { return w.done; })) {
      Unregister(&w);
      return kCvWaitTimeout;
    }
  }
  // Done here and not by the notifier, because t_owned belongs to the waiting thread.
  RegisterOwned(objs, count, tid);
  return w.result;
}

// ---- handles ----

CvHandleObject* CvHandleLookup(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE || h == CV_PSEUDO_THREAD) return nullptr;
  auto* o = static_cast<CvHandleObject*>(h);
  return o->valid() ? o : nullptr;
}

bool CvCloseSyncObject(HANDLE handle) {
  CvHandleObject* o = CvHandleLookup(handle);
  if (o == nullptr) {
    errno = EBADF;
    return false;
  }
  bool ok = o->OnClose();
  o->Release();
  return ok;
}

unsigned CvGetLastError() { return static_cast<unsigned>(errno); }
void CvSetLastError(unsigned code) { errno = static_cast<int>(code); }

// ---- objects ----

HANDLE CvCreateMutex() { return CvToHandle(new MutexObject()); }

bool CvReleaseMutex(HANDLE mutex) {
  auto* m = CvHandleAs<MutexObject>(mutex, CvHandleKind::kMutex);
  if (m == nullptr) {
    errno = EBADF;
    return false;
  }
  std::lock_guard<std::mutex> lock(CvSyncLock());
  return ReleaseMutexLocked(m, CvCurrentTid());
}

HANDLE CvCreateSemaphore(int max_count) {
  if (max_count <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  return CvToHandle(new SemaphoreObject(max_count));
}

bool CvReleaseSemaphore(HANDLE semaphore, int count, int* previous) {
  auto* s = CvHandleAs<SemaphoreObject>(semaphore, CvHandleKind::kSemaphore);
  if (s == nullptr) {
    errno = EBADF;
    return false;
  }
  std::lock_guard<std::mutex> lock(CvSyncLock());
  return ReleaseSemaphoreLocked(s, count, previous);
}

HANDLE CvCreateEvent(bool manual_reset) { return CvToHandle(new EventObject(manual_reset)); }

static EventObject* AsEvent(HANDLE h) {
  auto* e = CvHandleAs<EventObject>(h, CvHandleKind::kEvent);
  if (e == nullptr) errno = EBADF;
  return e;
}

bool CvSetEvent(HANDLE event) {
  EventObject* e = AsEvent(event);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> lock(CvSyncLock());
  e->signaled = true;
  CvSyncNotify(e);
  return true;
}

bool CvResetEvent(HANDLE event) {
  EventObject* e = AsEvent(event);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> lock(CvSyncLock());
  e->signaled = false;
  return true;
}

bool CvPulseEvent(HANDLE event) {
  EventObject* e = AsEvent(event);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> lock(CvSyncLock());
  e->signaled = true;
  // Waiters that can be satisfied acquire during this call. A wait for all whose other objects are
  // not ready misses the pulse, and with nobody waiting it has no effect.
  CvSyncNotify(e);
  e->signaled = false;
  return true;
}

// ---- waits ----

namespace {

// Collects the waitable objects of handles with a reference each; false for a bad handle.
bool Collect(unsigned count, void* const* handles, CvWaitable** objs) {
  for (unsigned i = 0; i < count; ++i) {
    CvHandleObject* o = CvHandleLookup(handles[i]);
    if (o == nullptr || !o->waitable()) {
      // Drops the references already taken, so a failed call leaves none behind.
      for (unsigned k = 0; k < i; ++k) objs[k]->Release();
      errno = EBADF;
      return false;
    }
    // Keeps the object alive through the wait even if another thread closes the handle meanwhile.
    o->AddRef();
    objs[i] = static_cast<CvWaitable*>(o);
  }
  return true;
}

void ReleaseAll(unsigned count, CvWaitable** objs) {
  for (unsigned i = 0; i < count; ++i) objs[i]->Release();
}

}  // namespace

unsigned CvWaitForSyncObject(HANDLE handle, unsigned ms) {
  return CvWaitForMultipleSyncObjects(1, &handle, false, ms);
}

unsigned CvWaitForMultipleSyncObjects(unsigned count, void* const* handles, bool wait_all, unsigned ms) {
  if (count == 0 || count > kCvMaxWaitObjects || handles == nullptr) {
    errno = EINVAL;
    return kCvWaitFailed;
  }
  CvWaitable* objs[kCvMaxWaitObjects];
  if (!Collect(count, handles, objs)) return kCvWaitFailed;
  if (wait_all) {
    // Waiting for all of one object twice is a caller's error, as on the system it stands in for.
    for (unsigned i = 0; i < count; ++i)
      for (unsigned k = i + 1; k < count; ++k)
        if (objs[i] == objs[k]) {
          ReleaseAll(count, objs);
          errno = EINVAL;
          return kCvWaitFailed;
        }
  }
  unsigned result;
  {
    std::unique_lock<std::mutex> lk(CvSyncLock());
    result = CvSyncWaitLocked(lk, objs, count, wait_all, ms);
  }
  ReleaseAll(count, objs);
  return result;
}

unsigned CvSignalAndWait(HANDLE to_signal, HANDLE to_wait, unsigned ms) {
  CvHandleObject* s = CvHandleLookup(to_signal);
  if (s == nullptr) {
    errno = EBADF;
    return kCvWaitFailed;
  }
  CvWaitable* objs[1];
  // Checked before signalling, so a bad to_wait leaves to_signal unchanged.
  if (!Collect(1, &to_wait, objs)) return kCvWaitFailed;
  unsigned result;
  {
    // The lock stays held from the signal until the waiter is queued, so a thread woken by the
    // signal cannot pulse to_wait before this one is listening.
    std::unique_lock<std::mutex> lk(CvSyncLock());
    if (!SignalLocked(s, CvCurrentTid())) {
      result = kCvWaitFailed;
    } else {
      result = CvSyncWaitLocked(lk, objs, 1, false, ms);
    }
  }
  ReleaseAll(1, objs);
  return result;
}
