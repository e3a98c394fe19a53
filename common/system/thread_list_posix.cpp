// The threads of a process from /proc/<pid>/task.
#include "common/system/thread_list.h"

#include <dirent.h>

#include <cstdlib>
#include <set>
#include <string>

// Each reading walks the whole directory again, and the set of seen ids keeps a thread from being
// visited twice.
bool CvForEachThreadOf(pid_t pid, const std::function<void(pid_t tid)>& visit) {
  const std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
  std::set<long> seen;
  constexpr int kMaxReadings = 8;
  bool found_new = true;
  for (int reading = 0; found_new && reading < kMaxReadings; ++reading) {
    found_new = false;
    DIR* tasks = opendir(tasks_path.c_str());
    // A failed first reading visited nothing; a later failure, as when the process has ended
    // meanwhile, still returns true.
    if (tasks == nullptr) return reading > 0;
    while (struct dirent* d = readdir(tasks)) {
      char* end = nullptr;
      long tid = strtol(d->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, and ids already seen.
      if (end == d->d_name || *end != 0 || tid <= 0 || !seen.insert(tid).second) continue;
      found_new = true;
      visit(static_cast<pid_t>(tid));
    }
    closedir(tasks);
  }
  return true;
}
