// Thread names kept for the library and handed to the system's thread list.
//
// Every name text stays allocated until the process ends, so a pointer that CryThreadGetName
// returned remains valid after the thread is renamed.
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/system/lock_priority.h"
#include "common/system/thread.h"
#include "common/system/thread_name_posix.h"

namespace {

struct NameTable {
  std::mutex lock;
  std::unordered_map<uint32_t, const char*> by_thread;
  std::deque<std::string> texts;  // never shrinks: returned pointers point in here
};

NameTable& Names() {
  static NameTable* table = new NameTable;  // outlives every thread that may still ask
  return *table;
}

}  // namespace

void CryThreadSetName(uint32_t threadId, const char* name) {
  if (name == nullptr) return;
  uint32_t id = threadId;
  if (threadId == 0xFFFFFFFFu) {
    id = CryGetCurrentThreadId();
    CvSetThreadName(name);
  } else {
    CvSetOtherThreadName(id, name);
  }
  NameTable& table = Names();
  std::lock_guard<std::mutex> guard(table.lock);
  table.texts.emplace_back(name);
  table.by_thread[id] = table.texts.back().c_str();
}

const char* CryThreadGetName(uint32_t threadId) {
  NameTable& table = Names();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.by_thread.find(threadId);
  return it == table.by_thread.end() ? "" : it->second;
}
