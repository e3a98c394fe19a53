// Bodies of functions whose own module is not built yet. Each logs "<name>: not built yet" once.
#include <atomic>
#include <random>

#include "common/log/log.h"

namespace {

void Announce(std::atomic<bool>& said, const char* name) {
  if (!said.exchange(true)) K7Log(K7LOG_WARNING, "%s: not built yet", name);
}

}  // namespace

// Until the library's per-thread generators exist: a generator per thread seeded by the system.
unsigned CryRandom() {
  static std::atomic<bool> said{false};
  Announce(said, "CryRandom");
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<unsigned>(generator());
}
