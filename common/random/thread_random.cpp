// The calling thread's generator behind the Cry* functions.
//
// Each thread owns a thread_local CMTRand_int32: it ends with its thread and is never touched by
// another, so the functions take no lock and nothing frees it while it is in use. It is constant-
// initialised as unseeded and seeded at the thread's first draw from the clock and the thread id,
// so threads started within one second still draw different sequences.
#include <ctime>

#include "common/random/random.h"
#include "common/system/thread.h"
#include "common/system/time_utils.h"

struct CvThreadRandom {
  // The generator is too large for the static TLS block, so it lives in dynamic TLS; a pointer to
  // it in static TLS keeps every draw after the first to one thread-pointer-relative load.
  static CMTRand_int32& Get() {
    CMTRand_int32* g = t_generator;
    if (__builtin_expect(g == nullptr, 0)) g = First();
    return *g;
  }
  [[gnu::noinline]] static CMTRand_int32* First() {
    static thread_local CMTRand_int32 generator{CMTRand_int32::Unseeded{}};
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
