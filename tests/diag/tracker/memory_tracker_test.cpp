// The memory tracker: sizes and counters, which pointers it takes for its own, sites, dumps while
// other threads allocate, the debugger stop, the leak list at unload and a capped heap. Work that
// must happen at process end or with a capped heap runs in started copies of this program.
#include "diag/tracker/memory_tracker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "support/test_files.h"

namespace {

void* Site(uintptr_t n) { return reinterpret_cast<void*>(0x5100000 + n * 16); }

std::string SiteText(uintptr_t n) {
  char buf[64];
  snprintf(buf, sizeof(buf), "<<__unknown__:%p>>", Site(n));
  return buf;
}

// Runs the body with the current folder set to a fresh temporary folder.
class InTempFolder {
 public:
  InTempFolder() {
    char* old = getcwd(nullptr, 0);
    old_ = old;
    free(old);
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
  }
  ~InTempFolder() { EXPECT_EQ(chdir(old_.c_str()), 0); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  cvtest::TempDir dir_;
  std::string old_;
};

TEST(MemoryTracker, SizesCountersAndDoubleFrees) {
  int live = cv_GetNumAllocated();
  unsigned bytes = cv_GetAllocatedMemSize();
  EXPECT_EQ(cv_new(0, Site(1)), nullptr);
  EXPECT_EQ(cv_new(0x80000000u, Site(1)), nullptr);
  EXPECT_EQ(cv_new(0xFFFFFFFFu, Site(1)), nullptr);
  EXPECT_EQ(cv_GetNumAllocated(), live);

  void* p = cv_new(10, Site(1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(cv_msize(p), 10u);
  EXPECT_EQ(cv_GetAllocatedMemSize(), bytes + 10);
  EXPECT_EQ(cv_GetNumAllocated(), live + 1);

  int frees = _c1;
  EXPECT_EQ(cv_delete(p), 10u);
  EXPECT_EQ(cv_delete(p), 0u) << "a second delete frees nothing";
  EXPECT_EQ(_c1, frees + 2) << "but is counted";
  EXPECT_EQ(cv_msize(p), 0u);
  EXPECT_EQ(cv_GetAllocatedMemSize(), bytes);
  EXPECT_EQ(cv_realloc(p, 20), nullptr) << "a block given back is not resized";
  EXPECT_EQ(cv_delete(nullptr), 0u);
  EXPECT_EQ(_c1, frees + 2);
}

TEST(MemoryTracker, PointersOfTheCRunTimeGoToIt) {
  // A malloc block behind a neighbour filled with 0xFF: the bytes in front of it read as a tracked
  // size word and as a freed one; neither may keep it from free().
  for (size_t n : {size_t{40}, size_t{24}, size_t{104}}) {
    char* neighbour = static_cast<char*>(malloc(n));
    char* block = static_cast<char*>(malloc(n));
    std::memset(neighbour, 0xFF, n);
    EXPECT_EQ(cv_msize(block), 0u);
    int frees = _c1;
    EXPECT_EQ(cv_delete(block), 0u);
    EXPECT_EQ(_c1, frees + 1);
#if !defined(__SANITIZE_ADDRESS__)
    // glibc hands the block just freed out again: proof that it reached free().
    void* again = malloc(n);
    EXPECT_EQ(again, block) << n;
    free(again);
#endif
    free(neighbour);
  }
  // realloc of a C run-time block is the C run time's.
  char* c = static_cast<char*>(malloc(16));
  std::strcpy(c, "runtime");
  char* grown = static_cast<char*>(cv_realloc(c, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "runtime");
  EXPECT_EQ(cv_msize(grown), 0u);
  free(grown);
}

TEST(MemoryTracker, ReallocKeepsSiteAndContents) {
  unsigned bytes = cv_GetAllocatedMemSize();
  int serial = _c0;
  auto* p = static_cast<unsigned char*>(cv_new(100, Site(2)));
  for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(cv_realloc(p, 0), nullptr);
  EXPECT_EQ(cv_msize(p), 100u) << "size 0 leaves the block";
  EXPECT_EQ(cv_realloc(p, 0x80000000u), nullptr);
  EXPECT_EQ(cv_msize(p), 100u);
  auto* q = static_cast<unsigned char*>(cv_realloc(p, 5000));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(_c0, serial + 2);
  EXPECT_EQ(cv_msize(q), 5000u);
  EXPECT_EQ(cv_msize(p), 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], i);
  auto* r = static_cast<unsigned char*>(cv_realloc(q, 50));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(r[i], i);
  EXPECT_EQ(cv_GetAllocatedMemSize(), bytes + 50);
  {
    InTempFolder dir;
    cv_DumpMemStat("after realloc", 1, 0);
    std::string text = cvtest::ReadText(dir / "mem_tracker_mem_stat.txt");
    EXPECT_NE(text.find(SiteText(2) + " : [1,100]"), std::string::npos) << text;
  }
  cv_delete(r);
  EXPECT_EQ(cv_GetAllocatedMemSize(), bytes);
}

TEST(MemoryTracker, UseReturnAddressAndStatistics) {
  InTempFolder dir;
  UseReturnAddress(Site(3));
  void* a = cv_new(8, Site(4));
  void* b = cv_new(8, Site(4));
  std::vector<void*> three = {cv_new(30, Site(5)), cv_new(30, Site(5)), cv_new(40, Site(5))};
  cv_delete(three[0]);
  cv_DumpMemStat("first", 2, 0xFFFFFFFFu);
  cv_DumpMemStat("second", 1, 0);
  std::string text = cvtest::ReadText(dir / "mem_tracker_mem_stat.txt");
  // Live bytes are the live count times the site's latest size.
  EXPECT_NE(text.find("# first\n" + SiteText(5) + " : [2,80]\n# second\n"), std::string::npos) << text;
  EXPECT_NE(text.find(SiteText(3) + " : [1,8]"), std::string::npos) << text;
  EXPECT_NE(text.find(SiteText(4) + " : [1,8]"), std::string::npos) << text;
  cv_delete(a);
  cv_delete(b);
  cv_delete(three[1]);
  cv_delete(three[2]);
}

__attribute__((noinline)) void* TrackedNew(unsigned n) { return cv_new(n, __builtin_return_address(0)); }

__attribute__((noinline)) void* KnownAllocatingFunction(unsigned n) {
  void* p = TrackedNew(n);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return p;
}

TEST(MemoryTracker, DumpsNameTheSitesAndCountTheNewestBlock) {
  InTempFolder dir;
  void* first = KnownAllocatingFunction(24);
  void* second = cv_new(3000, Site(6));
  void* newest = KnownAllocatingFunction(70000);
  int serial = _c0 - 1;
  cv_DumpMemFrom(first);
  std::string text = cvtest::ReadText(dir / "mem_tracker_dump_from.txt");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find(", size, 0000000024, ptr, "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("KnownAllocatingFunction"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(", size, 0000003000, ptr, "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(SiteText(6)), std::string::npos) << lines[1];
  char expect[64];
  snprintf(expect, sizeof(expect), "#[%010d], size, 0000070000, ptr, %p, ", serial, newest);
  EXPECT_EQ(lines[2].rfind(expect, 0), 0u) << "the newest block is written, with its own size: " << lines[2];

  // A pointer the tracker does not own dumps nothing.
  char foreign[64];
  cv_DumpMemFrom(foreign + 32);
  EXPECT_EQ(cvtest::ReadText(dir / "mem_tracker_dump_from.txt"), text);

  // The profile counts each live block by its own size, the newest included.
  char profile[2048];
  cv_DumpMemAllocProfile(0, profile, sizeof(profile));
  std::string p = profile;
  EXPECT_EQ(p.rfind(" < 2^1 \t: ", 0), 0u) << p;
  EXPECT_NE(p.find(" < 2^5 \t: 1 \n"), std::string::npos) << p;   // 24
  EXPECT_NE(p.find(" < 2^12 \t: 1 \n"), std::string::npos) << p;  // 3000
  EXPECT_NE(p.find(" < 2^17 \t: 1 \n"), std::string::npos) << p;  // 70000
  EXPECT_NE(p.find(" < 2^31 \t: 0 \n"), std::string::npos) << p;
  // Cut to the room given, always terminated.
  char small[20];
  std::memset(small, 'x', sizeof(small));
  cv_DumpMemAllocProfile(0, small, sizeof(small));
  EXPECT_EQ(std::string(small), p.substr(0, 19));
  // Sites that allocated before the given tick are left out.
  cv_DumpMemAllocProfile(~0ul, profile, sizeof(profile));
  EXPECT_EQ(std::string(profile).find(": 1 "), std::string::npos) << profile;

  cv_delete(first);
  cv_delete(second);
  cv_delete(newest);
}

TEST(MemoryTracker, EightThreadsWhileANinthDumps) {
  InTempFolder dir;
  int live = cv_GetNumAllocated();
  unsigned bytes = cv_GetAllocatedMemSize();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread dumper([&] {
    void* mine = cv_new(16, Site(7));
    char profile[2048];
    int rounds = 0;
    while (!done || rounds < 3) {
      cv_DumpMemFrom(mine);
      cv_DumpMemAllocProfile(0, profile, sizeof(profile));
      cv_DumpMemStat("round", 1, 0);
      ++rounds;
    }
    cv_delete(mine);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::pair<unsigned char*, unsigned>> held;
      unsigned seed = 77u + t;
      for (int i = 0; i < 4000; ++i) {
        seed = seed * 1103515245u + 12345u;
        unsigned size = 1 + (seed >> 8) % 700;
        auto* p = static_cast<unsigned char*>(cv_new(size, Site(10 + (seed >> 20) % 40)));
        std::memset(p, t + 1, size);
        held.emplace_back(p, size);
        if (i % 5 == 4) {
          auto& victim = held[(seed >> 4) % held.size()];
          victim.first = static_cast<unsigned char*>(cv_realloc(victim.first, victim.second * 2));
          std::memset(victim.first + victim.second, t + 1, victim.second);
          victim.second *= 2;
        }
        if (i % 3 == 2) {
          auto& victim = held[(seed >> 6) % held.size()];
          for (unsigned k = 0; k < victim.second; ++k) {
            if (victim.first[k] != t + 1) {
              ++bad;
              break;
            }
          }
          if (cv_delete(victim.first) != victim.second) ++bad;
          victim = held.back();
          held.pop_back();
        }
      }
      for (auto& h : held) cv_delete(h.first);
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  dumper.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cv_GetNumAllocated(), live);
  EXPECT_EQ(cv_GetAllocatedMemSize(), bytes);
  EXPECT_NE(cvtest::ReadText(dir / "mem_tracker_dump_from.txt").find(SiteText(7)), std::string::npos);
}

TEST(MemoryTrackerDeathTest, StopsAtTheBreakSerial) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        _c0 = 0;
        _cv_break_alloc = 5;
        for (int i = 0; i < 5; ++i) cv_new(8, Site(8));
        fprintf(stderr, "five made\n");
        cv_new(8, Site(8));
        fprintf(stderr, "sixth made\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTRAP), "five made");
  // Crossing -1 never stops (the default -1 means no stop).
  EXPECT_EXIT(
      {
        _c0 = -3;
        for (int i = 0; i < 5; ++i) cv_delete(cv_new(8, Site(8)));
        fprintf(stderr, "serial now %d\n", _c0);
        _exit(_c0 == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "serial now 2");
}

// ---- started copies ----

TEST(MemoryTrackerChild, DISABLED_LeavesBlocks) {
  const char* flags = getenv("CV_TEST_TRACKER_FLAGS");
  ASSERT_NE(flags, nullptr) << "only runs as the started copy";
  SetMemTrackFlags(static_cast<unsigned>(atoi(flags)));
  cv_new(10, Site(20));
  cv_new(11, Site(21));
  void* gone = cv_new(12, Site(20));
  cv_delete(gone);
  cv_new(13, Site(22));
}

TEST(MemoryTrackerChild, DISABLED_CappedHeap) {
  ASSERT_NE(getenv("CV_TRACKER_HEAP_CAP"), nullptr) << "only runs as the started copy";
  // Fill the capped heap with blocks of new sites until it refuses.
  std::vector<void*> held;
  uintptr_t site = 100;
  for (;;) {
    void* p = cv_new(16, Site(site++));
    if (p == nullptr) break;
    held.push_back(p);
    ASSERT_LT(held.size(), 1000000u);
  }
  EXPECT_EQ(cv_new(16, Site(site++)), nullptr);
  // Give one block back at a time and ask again for a new site: the block fits, and in the end the
  // site record does not. That call fails, gives its block back and leaves the lock free.
  bool siteFailed = false;
  for (size_t i = 0; i < held.size() && !siteFailed; ++i) {
    cv_delete(held[i]);
    held[i] = nullptr;
    int live = cv_GetNumAllocated();
    void* p = cv_new(16, Site(site++));
    if (p == nullptr) {
      siteFailed = true;
      EXPECT_EQ(cv_GetNumAllocated(), live);
    } else {
      held[i] = p;
    }
  }
  EXPECT_TRUE(siteFailed);
  // The next call works: a known site, and the block that was given back.
  void* next = cv_new(16, Site(100));
  EXPECT_NE(next, nullptr);
  // A reallocation that cannot be had leaves the block.
  auto* keep = static_cast<char*>(next);
  std::strcpy(keep, "still here");
  EXPECT_EQ(cv_realloc(keep, 40000), nullptr);
  EXPECT_STREQ(keep, "still here");
  EXPECT_EQ(cv_msize(keep), 16u);
  SetMemTrackFlags(4);
}

int RunChild(const char* test, const std::string& folder, const char* name, const char* value) {
  char exe[4096];
  EXPECT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  std::string filter = std::string("--gtest_filter=MemoryTrackerChild.") + test;
  setenv(name, value, 1);
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
  HANDLE child = CvStartProcess(exe, argv, folder.c_str());
  unsetenv(name);
  EXPECT_NE(child, nullptr);
  if (child == nullptr) return -1;
  EXPECT_EQ(CvWaitForSyncObject(child, 60000), 0u);
  int code = -1;
  EXPECT_TRUE(CvGetExitCodeProcess(child, &code));
  CvCloseSyncObject(child);
  return code;
}

TEST(MemoryTracker, LeakListAtUnload) {
  cvtest::TempDir dir;
  ASSERT_EQ(RunChild("DISABLED_LeavesBlocks", dir.path(), "CV_TEST_TRACKER_FLAGS", "2"), 0);
  std::string text = cvtest::ReadText(dir / "mem_tracker_leak_dump_test_diag_tracker.txt");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  std::regex line("(.*) : \\(([0-9]+)\\)th! \\{\\{0x[0-9a-f]+\\}\\} size\\(([0-9]+)\\)");
  const char* sizes[] = {"10", "11", "13"};
  const uintptr_t sites[] = {20, 21, 22};
  int lastSerial = -1;
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    EXPECT_EQ(m[1], SiteText(sites[i]));
    EXPECT_GT(std::stoi(m[2]), lastSerial) << "oldest first";
    lastSerial = std::stoi(m[2]);
    EXPECT_EQ(m[3], sizes[i]);
  }

  cvtest::TempDir quiet;
  ASSERT_EQ(RunChild("DISABLED_LeavesBlocks", quiet.path(), "CV_TEST_TRACKER_FLAGS", "4"), 0);
  EXPECT_FALSE(cvtest::Exists(quiet / "mem_tracker_leak_dump_test_diag_tracker.txt"));
}

TEST(MemoryTracker, CappedHeapFailsCleanly) {
  cvtest::TempDir dir;
  EXPECT_EQ(RunChild("DISABLED_CappedHeap", dir.path(), "CV_TRACKER_HEAP_CAP", "327680"), 0);
}

}  // namespace
