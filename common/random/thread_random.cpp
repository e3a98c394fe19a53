// The calling thread's generator behind the Cry* functions.
//
// Each thread owns its CMTRand_int32: only that thread touches it, so the functions take no lock.
// It is made at the thread's first draw, seeded from the clock and the thread id (threads started
// within one second still draw different sequences), and released when the thread ends.
#include <ctime>

#include "common/memory/size_class_allocator.h"
#include "common/random/random.h"
#include "common/system/thread.h"
#include "common/system/thread_slot.h"
#include "common/system/time_utils.h"

struct CvThreadRandom {
  // The generator (2.5 KB) lives in a thread slot, outside the library's static TLS block; a
  // pointer to it in static TLS keeps every draw after the first to one thread-pointer-relative load.
  static CMTRand_int32& Get() {
    CMTRand_int32* g = t_generator;
    if (__builtin_expect(g == nullptr, 0)) g = First();
    return *g;
  }

  // The slot's object: its end (at the thread's end) also drops the thread's shortcut to it, so a
  // draw made by a later thread-end destructor makes a fresh generator rather than use a freed one.
  struct ThreadGenerator {
    CMTRand_int32 generator{CMTRand_int32::Unseeded{}};
    ~ThreadGenerator() { t_generator = nullptr; }
  };

  [[gnu::noinline]] static CMTRand_int32* First() {
    static CvThreadSlot<ThreadGenerator> slot;
    ThreadGenerator* owned = slot.Get();
    if (owned == nullptr) CryAllocationFailed(sizeof(ThreadGenerator));
    CMTRand_int32& generator = owned->generator;
    if (!generator.init_) {
      const unsigned key[2] = {static_cast<unsigned>(std::time(nullptr)), CryGetCurrentThreadId()};
      generator.seed(key, 2);
    }
    t_generator = &generator;
    return &generator;
  }

  static thread_local CMTRand_int32* t_generator [[gnu::tls_model("initial-exec")]];
};

thread_local CMTRand_int32* CvThreadRandom::t_generator = nullptr;

unsigned CryRandom() { return CvThreadRandom::Get().Generate(); }

unsigned CryCompatibleRandom() { return CvThreadRandom::Get().Generate() & 0x7FFFu; }

float CryRandomFloat() { return CvThreadRandom::Get().GenerateFloat(); }

void CryRandomSeed(unsigned seed) { CvThreadRandom::Get().seed(seed); }

void CvRandomInit() {
  CvThreadRandom::Get().seed(static_cast<unsigned>(CvGetSystemTimeAsFileTime()));
}
