// Per-thread scratch stacks: each thread may own one ExtendedStack, a block of bytes handed out and
// given back in stack order (Push/Pop take no lock). The process-wide ExtendedStackManager makes them
// and keeps a map from thread id to stack; nothing in the patch run uses them.
//
// A thread's stack lives in a thread-local slot (ExtendedStack::TLS_INDEX holds the pthread key,
// 0xFFFFFFFF while there is no manager). When a thread ends, the slot's destructor frees its stack
// and removes its map entry, so a thread id that the system hands out again starts without a stack.
// Destruct() frees every stack still registered.
#pragma once

#include <map>

#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"
#include "common/system/critical_section.h"

class CVCOMMON_API ExtendedStack : public CvLibraryObject {
 public:
  // The capacity.
  int Size() const { return capacity_; }
  // Bytes in use.
  int Consumed() const { return static_cast<int>(top_ - block_); }
  int Remaining() const { return capacity_ - Consumed(); }

  // The next n bytes; null when n is more than Remaining(). A negative n is refused (null, logged).
  unsigned char* Push(int n);
  // Gives the last n bytes back; nothing happens when n is more than Consumed(). A negative n is
  // refused (logged).
  void Pop(int n);
  // A block of length bytes holding what is in use; false when length is below Consumed().
  bool Resize(int length);

  // The calling thread's stack; null when it has none.
  static ExtendedStack* Get();

  static unsigned TLS_INDEX;

 protected:
  friend class ExtendedStackManager;
  explicit ExtendedStack(int length);
  ~ExtendedStack();

 private:
  unsigned char* block_;
  int allocated_;
  unsigned char* top_;
  int capacity_;
  void* frames_ = nullptr;
};

class CVCOMMON_API ExtendedStackManager : public CvLibraryObject {
 public:
  // Makes the instance once; later calls do nothing.
  static void Instantiate();
  static ExtendedStackManager* GetInstance();
  // Frees every registered stack, the slot and the instance.
  static void Destruct();

  // A stack of length bytes for the calling thread. When the thread has one already, logs
  // "already exists! (request, previous)(%d, %d)\n" and returns null; a negative length is refused.
  ExtendedStack* Request(int length);
  // The calling thread's stack as the map knows it; null when absent.
  ExtendedStack* Stack();
  // The number of registered stacks.
  int Count();

  static ExtendedStackManager* _This;

 private:
  ExtendedStackManager();
  ~ExtendedStackManager();
  bool Register(ExtendedStack* stack, unsigned thread_id);
  static void ThreadEnded(void* stack);

  std::map<unsigned, ExtendedStack*> map_;
  CvCriticalSection lock_;
};
