// Lock priorities: a debugging aid for code that takes many locks.
//
// Every lock has a priority (an index into LockPrioName). A thread announces each lock it takes
// (PriortyRecordManager::EnterLockPriority) and releases (LeaveLockPriority); the library keeps the
// thread's stack of held priorities. Taking a priority lower than the one on top is an ordering
// violation: it is logged at level Error with the call stack and, when a history callback is
// installed, each distinct stack reaches the callback once. The same family names threads for
// debuggers and for the library's own use. The patcher itself does not call these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/cvcommon_api.h"

constexpr int kLockPriorityCount = 140;
CVCOMMON_API extern const char* const LockPrioName[kLockPriorityCount];

class CVCOMMON_API PriorityLockRecord {
 public:
  struct LockStack {
    std::vector<uint16_t> stack;  // oldest first
    // XOR over the entries of priority << (entries below it mod 32).
    uint32_t hash = 0;
    bool operator==(const LockStack& other) const { return stack == other.stack; }
  };

  explicit PriorityLockRecord(uint32_t thread_id) : threadId(thread_id) {}

  // Only the owning thread may call these; another thread's call is logged and changes nothing.
  // A priority of kLockPriorityCount or more is logged at level Error and refused.
  bool EnterLockPriority(uint16_t priority);
  // Removes the topmost entry equal to priority. A priority not held is logged with the call
  // stack and leaves the stack as it was.
  void LeaveLockPriority(uint16_t priority);

  uint32_t threadId;
  LockStack stack;
};

// The class name keeps its historical spelling.
class CVCOMMON_API PriortyRecordManager {
 public:
  // One frame of a call stack. file is the module's path and line 0 without line information;
  // both are empty without a module.
  struct LockRecord {
    std::string function;
    std::string file;
    uint32_t line = 0;
  };
  struct LockHistory {
    std::vector<uint16_t> stack;
    uint32_t hash = 0;
    int32_t entering = 0;  // 1 reported while entering, 0 while leaving
    std::vector<LockRecord> frames;
  };
  using HistoryCallback = std::function<void(LockHistory&)>;

  // The calling thread's record, created on first use, enters the priority.
  static bool EnterLockPriority(uint32_t priority);
  // A thread that has no record yet holds nothing: the call is reported as an empty stack.
  static void LeaveLockPriority(uint32_t priority);

  // True when nothing needs reporting: no callback, fewer than two entries, or already reported.
  static bool StackChecked(PriorityLockRecord::LockStack& stack);
  // Marks the stack reported; true when this call added it.
  static bool CheckStack(PriorityLockRecord::LockStack& stack);
  static void PushHistory(LockHistory& history);
  // Install before threads use priorities; an empty function removes the callback.
  static void SetPushHistoryCallback(HistoryCallback callback);
};

// Logs text (when log is set) and the calling thread's call stack at level Error, and appends one
// record per symbolised frame to frames when it is given.
CVCOMMON_API void PrintStackTrace(const char* text, bool log, std::vector<PriortyRecordManager::LockRecord>* frames);

// threadId 0xFFFFFFFF names the calling thread. The name is also given to the system's thread
// list (cut to 15 bytes there).
CVCOMMON_API void CryThreadSetName(uint32_t threadId, const char* name);
// The stored name, or "" when none; the text stays valid for the life of the process.
CVCOMMON_API const char* CryThreadGetName(uint32_t threadId);
