// BlockHeap named blocks (AllocateBlock + delete) against the same thing built from glibc: an object
// from new, a std::string name and the data from malloc. 1,024 live blocks, each step replaces a
// randomly chosen one; sizes log-uniform over 64 B..64 KiB; the same sequence on both sides.
//
//   bench_block_heap [steps]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/module_allocator.h"
#include "common/memory/block_heap.h"
#include "common/memory/memory_manager.h"

namespace {

// Times replacing blocks in a full set of live ones, once per allocator. main prepares one list of
// steps and feeds it to NanosecondsPerPair through two adapters, Glibc and Heap, whose matching
// Make, Data and Drop let the same loop drive both. The sides alternate for five rounds and the
// fastest round of each is reported, which damps noise from the rest of the system.
constexpr int kLive = 1024;

// name is an index into the table of 64 names, so building the strings stays out of the timing.
struct Step {
  int slot;
  int size;
  int name;
};

struct PlainBlock {
  std::string name;
  void* data;
  int size;
};

struct Glibc {
  using Block = PlainBlock*;
  Block Make(int size, const char* name) { return new PlainBlock{name, std::malloc(static_cast<size_t>(size)), size}; }
  void* Data(Block b) { return b->data; }
  void Drop(Block b) {
    std::free(b->data);
    delete b;
  }
};

struct Heap {
  using Block = MemoryBlock*;
  BlockHeap* heap;
  Block Make(int size, const char* name) { return heap->AllocateBlock(size, name); }
  void* Data(Block b) { return b->GetData(); }
  void Drop(Block b) { delete b; }
};

template <class A>
double NanosecondsPerPair(A& a, const std::vector<Step>& steps, const std::vector<std::string>& names) {
  std::vector<typename A::Block> live(kLive);
  // Fills the slots before the clock starts, using the first kLive steps, so steps must hold at
  // least that many.
  for (int i = 0; i < kLive; ++i) live[i] = a.Make(steps[i].size, names[steps[i].name].c_str());
  auto start = std::chrono::steady_clock::now();
  for (const Step& s : steps) {
    // Dropping before making keeps the live count from exceeding kLive and lets the allocator
    // reuse the space just freed.
    a.Drop(live[s.slot]);
    auto b = a.Make(s.size, names[s.name].c_str());
    // The volatile write makes the first byte really be touched; the compiler may not remove it.
    static_cast<volatile char*>(a.Data(b))[0] = 1;
    live[s.slot] = b;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Runs after the clock has stopped and leaves nothing live for the next round.
  for (auto b : live) a.Drop(b);
  return seconds * 1e9 / static_cast<double>(steps.size());
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::mt19937 random(7);
  // Drawing the logarithm evenly makes each doubling equally likely: 64 to 128 bytes comes up as
  // often as 32 to 64 KiB, about one step in ten.
  std::uniform_real_distribution<double> logSize(std::log(64.0), std::log(65536.0));
  std::uniform_int_distribution<int> slot(0, kLive - 1);
  std::uniform_int_distribution<int> name(0, 63);
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("texture/streaming/block_" + std::to_string(i * 7919));
  std::vector<Step> steps(static_cast<size_t>(count));
  for (Step& s : steps) s = {slot(random), static_cast<int>(std::exp(logSize(random))), name(random)};

  BlockHeap* heap = GetMemoryManager()->CreateBlockHeap(0);
  Glibc glibc;
  Heap blocks{heap};
  // Starts above any real timing, so the first round replaces it.
  double g = 1e30, b = 1e30;
  for (int repeat = 0; repeat < 5; ++repeat) {
    g = std::min(g, NanosecondsPerPair(glibc, steps, names));
    b = std::min(b, NanosecondsPerPair(blocks, steps, names));
  }
  std::printf("BlockHeap named blocks vs glibc (new + std::string + malloc), %d live, 64 B..64 KiB, %ld steps\n", kLive,
              count);
  std::printf("one thread: glibc %.2f ns/pair, BlockHeap %.2f ns/pair, ratio %.2fx (target: at most 1.50x)\n", g, b,
              b / g);
  delete heap;
  return 0;
}
