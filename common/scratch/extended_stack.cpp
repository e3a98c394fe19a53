/*
 * Gives a thread a block of scratch bytes and frees it when the thread ends. Request builds the
 * stack and Register records it twice: in the manager's map under the thread id, and in the
 * pthread slot, where Get finds it without a lock. Instantiate must run first, as it makes both
 * the slot key and the manager. Where gLife and lock_ are both held, gLife is taken first.
 */
#include "common/scratch/extended_stack.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "base/module_allocator.h"
#include "common/log/log.h"
#include "common/system/thread.h"

unsigned ExtendedStack::TLS_INDEX = 0xFFFFFFFFu;
ExtendedStackManager* ExtendedStackManager::_This = nullptr;

namespace {

// Guards the instance's life against threads that end while it is being destroyed.
std::mutex gLife;

}  // namespace

ExtendedStack::ExtendedStack(int length)
    : block_(static_cast<unsigned char*>(ModuleAllocate(static_cast<size_t>(length)))),
      allocated_(length),
      top_(block_),
      capacity_(length) {}

ExtendedStack::~ExtendedStack() { ModuleRelease(block_); }

// Bytes are handed out without alignment padding: after Push(3) on an empty stack the next block
// starts at offset 3. With 10 bytes left, Push(10) succeeds and Push(11) returns null and moves
// nothing.
unsigned char* ExtendedStack::Push(int n) {
  if (n < 0) {
    K7Log(K7LOG_ERROR, "ExtendedStack::Push: negative length %d refused", n);
    return nullptr;
  }
  if (n > Remaining()) return nullptr;
  unsigned char* at = top_;
  top_ += n;
  return at;
}

void ExtendedStack::Pop(int n) {
  if (n < 0) {
    K7Log(K7LOG_ERROR, "ExtendedStack::Pop: negative length %d refused", n);
    return;
  }
  // Too large a count is ignored whole, not cut down: with 10 bytes in use, Pop(11) leaves all 10.
  if (n > Consumed()) return;
  top_ -= n;
}

// The bytes move to a new block, so pointers from earlier Push calls are no longer valid after a
// successful call. A negative length fails the first test, as Consumed() is at least 0.
bool ExtendedStack::Resize(int length) {
  if (length < Consumed()) return false;
  // Taken before block_ changes, since Consumed() is computed from block_ and top_.
  int used = Consumed();
  auto* fresh = static_cast<unsigned char*>(ModuleAllocate(static_cast<size_t>(length)));
  if (used > 0) std::memcpy(fresh, block_, static_cast<size_t>(used));
  ModuleRelease(block_);
  block_ = fresh;
  top_ = fresh + used;
  allocated_ = length;
  capacity_ = length;
  return true;
}

ExtendedStack* ExtendedStack::Get() {
  if (TLS_INDEX == 0xFFFFFFFFu) return nullptr;
  return static_cast<ExtendedStack*>(pthread_getspecific(static_cast<pthread_key_t>(TLS_INDEX)));
}

ExtendedStackManager::ExtendedStackManager() { CvInitializeCriticalSection(&lock_, 0); }

ExtendedStackManager::~ExtendedStackManager() { CvDeleteCriticalSection(&lock_); }

void ExtendedStackManager::Instantiate() {
  std::lock_guard<std::mutex> hold(gLife);
  if (_This != nullptr) return;
  pthread_key_t key;
  // On failure _This stays null, so a later call tries again.
  if (pthread_key_create(&key, &ThreadEnded) != 0) {
    K7Log(K7LOG_ERROR, "ExtendedStackManager: no thread-local slot");
    return;
  }
  ExtendedStack::TLS_INDEX = static_cast<unsigned>(key);
  _This = new ExtendedStackManager();
}

ExtendedStackManager* ExtendedStackManager::GetInstance() { return _This; }

void ExtendedStackManager::Destruct() {
  std::lock_guard<std::mutex> hold(gLife);
  ExtendedStackManager* self = _This;
  if (self == nullptr) return;
  {
    // The lock's scope ends before the manager is deleted, because lock_ is a member of it.
    CvCriticalSectionLock locked(&self->lock_);
    for (auto& entry : self->map_) delete entry.second;
    self->map_.clear();
  }
  // The calling thread's slot must not keep a freed stack (other threads' slots die with the key).
  pthread_setspecific(static_cast<pthread_key_t>(ExtendedStack::TLS_INDEX), nullptr);
  // Deleting a key runs no slot destructors; the stacks were therefore freed through the map
  // above.
  pthread_key_delete(static_cast<pthread_key_t>(ExtendedStack::TLS_INDEX));
  ExtendedStack::TLS_INDEX = 0xFFFFFFFFu;
  _This = nullptr;
  delete self;
}

ExtendedStack* ExtendedStackManager::Request(int length) {
  if (ExtendedStack* existing = ExtendedStack::Get()) {
    K7Log(K7LOG_ALWAYS, "already exists! (request, previous)(%d, %d)\n", length, existing->Size());
    return nullptr;
  }
  if (length < 0) {
    K7Log(K7LOG_ERROR, "ExtendedStackManager::Request: negative length %d refused", length);
    return nullptr;
  }
  auto* stack = new ExtendedStack(length);
  Register(stack, CryGetCurrentThreadId());
  return stack;
}

bool ExtendedStackManager::Register(ExtendedStack* stack, unsigned thread_id) {
  {
    CvCriticalSectionLock locked(&lock_);
    map_.emplace(thread_id, stack);
  }
  // Needs no lock: the slot belongs to the calling thread.
  pthread_setspecific(static_cast<pthread_key_t>(ExtendedStack::TLS_INDEX), stack);
  return true;
}

ExtendedStack* ExtendedStackManager::Stack() {
  CvCriticalSectionLock locked(&lock_);
  auto it = map_.find(CryGetCurrentThreadId());
  return it == map_.end() ? nullptr : it->second;
}

int ExtendedStackManager::Count() {
  CvCriticalSectionLock locked(&lock_);
  return static_cast<int>(map_.size());
}

// Runs on the ending thread with its stack; the stack is freed only while it is still registered
// (Destruct may have freed it already).
void ExtendedStackManager::ThreadEnded(void* value) {
  // Held until the stack is deleted, so Destruct cannot free the manager or the same stack
  // meanwhile.
  std::lock_guard<std::mutex> hold(gLife);
  ExtendedStackManager* self = _This;
  if (self == nullptr) return;
  auto* stack = static_cast<ExtendedStack*>(value);
  bool registered = false;
  {
    CvCriticalSectionLock locked(&self->lock_);
    auto it = self->map_.find(CryGetCurrentThreadId());
    if (it != self->map_.end() && it->second == stack) {
      self->map_.erase(it);
      registered = true;
    }
  }
  if (registered) delete stack;
}
