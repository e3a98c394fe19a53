/*
 * Hands out memory blocks behind a header, charges each to the code address that asked for it, and
 * reports what is still live. A new block goes from the heap through FindOrAdd to the end of the
 * list; cv_delete and cv_realloc ask Classify what a pointer is before they touch its header. One
 * spin lock covers the heap, site map, cache and list, none of which locks by itself. The dumps
 * that print symbols copy their data under that lock and look the names up after releasing it. At
 * unload the destructor lists the remaining blocks and gives the heap back.
 */
#include "diag/tracker/memory_tracker.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "diag/symbol_lookup.h"
#include "diag/tracker/tracker_heap.h"
#include "diag/tracker/tracker_system.h"

int _c0 = 0;
int _c1 = 0;
int _cv_break_alloc = -1;

namespace {

// Bit 31 flags a live block, so a block of 100 bytes stores 0x80000064; masking with ~kMarker
// gives the 100 back.
constexpr uint32_t kMarker = 0x80000000u;
constexpr uint32_t kGivenBack = 0xFFFFFFFFu;

// Totals for one calling address. Map nodes do not move, so headers and cache slots can hold plain
// pointers to a Site.
struct Site {
  void* address;
  uint32_t lastSize;
  uint64_t allocations;
  uint64_t frees;
  uint64_t tick;
};

struct Header {
  Header* older;
  Header* newer;
  uint32_t size;  // size | kMarker while live, kGivenBack once freed
  int32_t serial;
  Site* site;     // all bits set once freed
};
static_assert(sizeof(Header) == 32, "the header keeps blocks 16-byte aligned");

Site* const kNoSite = reinterpret_cast<Site*>(~uintptr_t{0});

TrackerHeap gHeap;

// Map nodes live on the tracker's heap; a refusal there is reported as bad_alloc and caught.
template <class T>
struct HeapAllocator {
  using value_type = T;
  HeapAllocator() = default;
  template <class U>
  HeapAllocator(const HeapAllocator<U>&) {}
  T* allocate(size_t n) {
    // The kind kInternal keeps map nodes in slabs of their own, so Classify never takes a node's
    // address for a tracked block.
    void* p = gHeap.Alloc(n * sizeof(T), TrackerHeap::kInternal);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { gHeap.Free(p); }
  template <class U>
  bool operator==(const HeapAllocator<U>&) const { return true; }
};

using SiteMap = std::map<void*, Site, std::less<void*>, HeapAllocator<std::pair<void* const, Site>>>;

// Not recursive: a thread that locks again while holding it spins forever, so code that could call
// back into the tracker must not run under it while gTracker is set.
class SpinLock {
 public:
  void lock() {
    uint8_t expected = 0;
    if (busy_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    // 1, 2, 4, 8 and 16 pauses between attempts, then the rest of the time slice each time.
    for (int round = 0;; ++round) {
      if (round < 5) {
        for (int i = 0; i < 1 << round; ++i) __builtin_ia32_pause();
      } else {
        tracker::YieldThread();
      }
      // A failed compare_exchange stores the value it saw in expected, so it has to be 0 again
      // before the next attempt.
      expected = 0;
      // The plain load comes first so that waiting threads mostly read the flag and do not fight
      // over writing it.
      if (busy_.load(std::memory_order_relaxed) == 0 &&
          busy_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return;
      }
    }
  }
  void unlock() { busy_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint8_t> busy_{0};
};

struct Held {
  explicit Held(SpinLock& l) : lock(l) { lock.lock(); }
  ~Held() { lock.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  SpinLock& lock;
};

// The tracker's state; made when the library loads, its destructor is the work at unload.
struct Tracker {
  Tracker();
  ~Tracker();

  SpinLock lock;
  // Raw storage lets the destructor end the map's life by hand, before the heap that holds its
  // nodes is destroyed.
  alignas(SiteMap) unsigned char mapStorage[sizeof(SiteMap)];
  SiteMap* sites = nullptr;
  Header* oldest = nullptr;
  Header* newest = nullptr;
  unsigned flags = 2;
  uint32_t total = 0;
  // Recently used sites in front of the map (sites are never removed before unload).
  struct CachedSite {
    void* address;
    Site* site;
  };
  static constexpr size_t kCache = 512;
  CachedSite cache[kCache] = {};
  Site* FindOrAdd(void* address);
};

// The library is loaded with the program, so the slot can sit in the static TLS block.
thread_local void* tUseAddress __attribute__((tls_model("initial-exec"))) = nullptr;

enum class Kind { kUnknown, kGivenBack, kLive };

inline Header* HeaderOf(void* block) { return reinterpret_cast<Header*>(static_cast<char*>(block) - sizeof(Header)); }

// Under the lock.
Kind Classify(const void* block) {
  // Handed-out addresses are 16-byte aligned, and the size test keeps the subtraction below from
  // wrapping for tiny values.
  if ((reinterpret_cast<uintptr_t>(block) & 15) != 0 || reinterpret_cast<uintptr_t>(block) < sizeof(Header)) {
    return Kind::kUnknown;
  }
  const Header* h = reinterpret_cast<const Header*>(static_cast<const char*>(block) - sizeof(Header));
  // The header is read only after the heap confirms the block, so a foreign pointer never has the
  // bytes before it examined.
  if (!gHeap.IsBlockStart(h, TrackerHeap::kTracked)) return Kind::kUnknown;
  return h->size == kGivenBack ? Kind::kGivenBack : Kind::kLive;
}

// _c0 is the serial the next block will get, so the stop comes before that block is made.
inline bool BreakNow() {
  int at = __atomic_load_n(&_cv_break_alloc, __ATOMIC_RELAXED);
  return at >= 0 && __atomic_load_n(&_c0, __ATOMIC_RELAXED) == at;
}

Tracker* gTracker = nullptr;

void SymbolText(void* site, char* buf, int size) {
  if (LookupSymbolName(site, buf, size) == 0) snprintf(buf, static_cast<size_t>(size), "<<__unknown__:%p>>", site);
}

// Under the lock; throws bad_alloc when the map has no room for a new site.
Site* Tracker::FindOrAdd(void* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  // Mixes two shifts of the address into 512 slots: 0x401230 gives 0x40123 ^ 0x200 = 0x40323,
  // masked to slot 0x123. Sites that share a slot replace each other there and are found again
  // through the map.
  CachedSite& slot = cache[((a >> 4) ^ (a >> 13)) & (kCache - 1)];
  // The site test matters for a null address, which would otherwise match an empty slot.
  if (slot.address == address && slot.site != nullptr) return slot.site;
  Site* site = &sites->try_emplace(address, Site{address, 0, 0, 0, 0}).first->second;
  slot = {address, site};
  return site;
}

Tracker::Tracker() {
  gHeap.SetCap(tracker::HeapCapSetting());
  sites = new (mapStorage) SiteMap();
  gTracker = this;
}

Tracker::~Tracker() {
  {
    // Calls that come after this point find no tracker.
    Held held(lock);
    // From here cv_new and cv_delete return at once. The symbol lookup below runs under the lock,
    // and a call back into the tracker would otherwise wait on it forever.
    gTracker = nullptr;
  }
  if (flags != 4) {
    Held held(lock);
    if (oldest != nullptr) {
      char name[256];
      char file[320];
      if (tracker::ProgramBaseName(name, sizeof(name))) {
        snprintf(file, sizeof(file), "mem_tracker_leak_dump_%s.txt", name);
      } else {
        snprintf(file, sizeof(file), "mem_tracker_leak_dump.txt");
      }
      FILE* f = tracker::OpenDumpFile(file, "w");
      for (Header* h = oldest; h != nullptr;) {
        // Read before Free, since the heap may then overwrite the header with its own link.
        Header* next = h->newer;
        if (f != nullptr) {
          char text[1024];
          SymbolText(h->site->address, text, sizeof(text));
          fprintf(f, "%s : (%d)th! {{%p}} size(%lu)\n", text, h->serial, static_cast<void*>(h + 1),
                  static_cast<unsigned long>(h->size & ~kMarker));
        }
        h->size = kGivenBack;
        h->site = kNoSite;
        gHeap.Free(h);
        h = next;
      }
      if (f != nullptr) fclose(f);
      oldest = newest = nullptr;
      total = 0;
    }
    // The slots point into map nodes, so they are emptied before the nodes go.
    std::memset(cache, 0, sizeof(cache));
    sites->clear();
    if (IsSymbolInitialized()) CleanupSymbol();
  }
  sites->~SiteMap();
  sites = nullptr;
  // Releases the memory of blocks that are still live as well, whatever the flags say; the map
  // must be gone by now because its nodes lie there too.
  gHeap.Destroy();
}

// Made before any other code of the library runs and destroyed when it unloads.
Tracker gState __attribute__((init_priority(200)));

}  // namespace

void* cv_new(unsigned size, void* caller) {
  if (BreakNow()) tracker::BreakHere();
  // A refused call uses up no serial and leaves an address set by UseReturnAddress waiting for the
  // next call.
  if (size == 0 || (size & kMarker) != 0 || gTracker == nullptr) return nullptr;
  void* use = tUseAddress;
  if (use != nullptr) {
    // Cleared before allocating, so the address serves one call even when the heap then refuses.
    tUseAddress = nullptr;
    caller = use;
  }
  Tracker& t = *gTracker;
  Held held(t.lock);
  auto* h = static_cast<Header*>(gHeap.Alloc(size + sizeof(Header), TrackerHeap::kTracked));
  if (h == nullptr) return nullptr;
  Site* site;
  try {
    site = t.FindOrAdd(caller);
  } catch (const std::bad_alloc&) {
    // No room for the site record: the block goes back and the call fails; the lock is released.
    h->size = kGivenBack;
    h->site = kNoSite;
    // The heap keeps treating this as a block start, so it is the mark set above that makes
    // Classify see it as given back.
    gHeap.Free(h);
    return nullptr;
  }
  h->size = size | kMarker;
  // The add returns the old count: the first block gets serial 0 and _c0 becomes 1.
  h->serial = __atomic_fetch_add(&_c0, 1, __ATOMIC_RELAXED);
  h->site = site;
  h->older = t.newest;
  h->newer = nullptr;
  if (t.newest != nullptr) {
    t.newest->newer = h;
  } else {
    t.oldest = h;
  }
  t.newest = h;
  site->allocations++;
  site->lastSize = size;
  site->tick = tracker::TickMs();
  t.total += size;
  return h + 1;
}

namespace {

// Under the lock: takes h out of the list.
void Unlink(Tracker& t, Header* h) {
  if (h->older != nullptr) {
    h->older->newer = h->newer;
  } else {
    t.oldest = h->newer;
  }
  if (h->newer != nullptr) {
    h->newer->older = h->older;
  } else {
    t.newest = h->older;
  }
}

}  // namespace

unsigned cv_delete(void* block) {
  if (block == nullptr) return 0;
  __atomic_fetch_add(&_c1, 1, __ATOMIC_RELAXED);
  Tracker* t = gTracker;
  if (t == nullptr) return 0;
  Kind kind;
  unsigned size = 0;
  {
    Held held(t->lock);
    // Classifying and marking happen under one hold of the lock, so when two threads delete the
    // same block, only the first finds it live.
    kind = Classify(block);
    if (kind == Kind::kLive) {
      Header* h = HeaderOf(block);
      size = h->size & ~kMarker;
      t->total -= size;
      h->site->frees++;
      Unlink(*t, h);
      h->size = kGivenBack;
      h->site = kNoSite;
      gHeap.Free(h);
    }
  }
  if (kind == Kind::kUnknown) free(block);
  return size;
}

void* cv_realloc(void* block, unsigned size) {
  if (block == nullptr) return cv_new(size, __builtin_return_address(0));
  if (BreakNow()) tracker::BreakHere();
  if (size == 0) return nullptr;
  Tracker* t = gTracker;
  if (t == nullptr) return nullptr;
  {
    Held held(t->lock);
    Kind kind = Classify(block);
    if (kind == Kind::kGivenBack) return nullptr;
    if (kind == Kind::kLive) {
      if ((size & kMarker) != 0) return nullptr;
      Header* old = HeaderOf(block);
      // The new block is obtained before anything changes, so a refusal leaves the old one valid
      // and in the list.
      auto* h = static_cast<Header*>(gHeap.Alloc(size + sizeof(Header), TrackerHeap::kTracked));
      if (h == nullptr) return nullptr;
      unsigned oldSize = old->size & ~kMarker;
      // The new header takes the old one's place in the list.
      h->older = old->older;
      h->newer = old->newer;
      if (h->older != nullptr) {
        h->older->newer = h;
      } else {
        t->oldest = h;
      }
      if (h->newer != nullptr) {
        h->newer->older = h;
      } else {
        t->newest = h;
      }
      h->serial = __atomic_fetch_add(&_c0, 1, __ATOMIC_RELAXED);
      h->size = size | kMarker;
      h->site = old->site;
      // Copies the smaller of the two sizes: growing from 40 to 100 bytes copies 40 and leaves the
      // other 60 unset.
      std::memcpy(h + 1, old + 1, oldSize < size ? oldSize : size);
      // Unsigned wrap-around makes shrinking work: with a total of 100, going from 40 to 24 adds
      // 2^32 - 16 and gives 84.
      t->total += size - oldSize;
      old->size = kGivenBack;
      old->site = kNoSite;
      gHeap.Free(old);
      // Pairs with the serial taken above, so a move leaves cv_GetNumAllocated unchanged. The
      // site's counts are left alone for the same reason.
      __atomic_fetch_add(&_c1, 1, __ATOMIC_RELAXED);
      return h + 1;
    }
  }
  return realloc(block, size);
}

unsigned cv_msize(void* block) {
  Tracker* t = gTracker;
  if (block == nullptr || t == nullptr) return 0;
  Held held(t->lock);
  if (Classify(block) != Kind::kLive) return 0;
  return HeaderOf(block)->size & ~kMarker;
}

void UseReturnAddress(void* address) { tUseAddress = address; }

int cv_GetNumAllocated() {
  // Subtracting as unsigned keeps the difference defined even after a counter has wrapped.
  return static_cast<int>(static_cast<unsigned>(__atomic_load_n(&_c0, __ATOMIC_RELAXED)) -
                          static_cast<unsigned>(__atomic_load_n(&_c1, __ATOMIC_RELAXED)));
}

unsigned cv_GetAllocatedMemSize() {
  Tracker* t = gTracker;
  if (t == nullptr) return 0;
  Held held(t->lock);
  return t->total;
}

void SetMemTrackFlags(unsigned flags) {
  if (gTracker != nullptr) gTracker->flags = flags;
}

bool register_module() { return true; }

bool resolve_symbols() { return false; }

namespace {

struct Collected {
  int32_t serial;
  uint32_t size;
  void* block;
  void* site;
  uint64_t tick;
};

// Under the lock: the live blocks from `from` to the newest, newest included, in
// a malloc'd array (the caller frees it); count in *n. Null when there is nothing or no memory.
Collected* CollectFrom(Header* from, size_t* n) {
  size_t count = 0;
  for (Header* h = from; h != nullptr; h = h->newer) ++count;
  *n = 0;
  if (count == 0) return nullptr;
  // Taken from the C run time, not from gHeap, so the caller can release it without the lock.
  auto* list = static_cast<Collected*>(malloc(count * sizeof(Collected)));
  if (list == nullptr) return nullptr;
  for (Header* h = from; h != nullptr; h = h->newer) {
    list[(*n)++] = {h->serial, h->size & ~kMarker, h + 1, h->site->address, h->site->tick};
  }
  return list;
}

}  // namespace

void cv_DumpMemFrom(void* block) {
  Tracker* t = gTracker;
  if (block == nullptr || t == nullptr) return;
  size_t n = 0;
  Collected* list;
  {
    Held held(t->lock);
    if (Classify(block) != Kind::kLive) return;
    // The copy outlives the lock: a block may be freed while the file is written, but its address
    // is only printed, never read.
    list = CollectFrom(HeaderOf(block), &n);
  }
  if (IsSymbolInitialized()) CleanupSymbol();
  InitSymbol();
  FILE* f = tracker::OpenDumpFile("mem_tracker_dump_from.txt", "w");
  if (f != nullptr) {
    for (size_t i = 0; i < n; ++i) {
      char module[512];
      char text[1024];
      LookupModuleName(list[i].site, module, sizeof(module));
      SymbolText(list[i].site, text, sizeof(text));
      fprintf(f, "#[%010d], size, %010u, ptr, %p, %s, %s\n", list[i].serial, list[i].size, list[i].block, module, text);
    }
    fclose(f);
  }
  free(list);
}

void cv_DumpMemAllocProfile(unsigned long since_ticks, char* out, unsigned size) {
  Tracker* t = gTracker;
  if (out == nullptr || size == 0) return;
  out[0] = 0;
  if (t == nullptr) return;
  unsigned long counts[32] = {};
  {
    Held held(t->lock);
    for (Header* h = t->oldest; h != nullptr; h = h->newer) {
      // The tick belongs to the site, not the block: one recent allocation brings in all live
      // blocks of that site, old ones included.
      if (h->site->tick <= since_ticks) continue;
      uint32_t s = h->size & ~kMarker;
      int j = 1;
      while (j < 31 && (s >> j) != 0) ++j;
      // j is the first power of two above the size: 100 bytes counts under 2^7, 128 under 2^8.
      counts[j]++;
    }
  }
  size_t used = 0;
  for (int j = 1; j <= 31 && used + 1 < size; ++j) {
    int w = snprintf(out + used, size - used, " < 2^%d \t: %lu \n", j, counts[j]);
    if (w < 0) break;
    // A cut line moves used to size - 1, which ends the loop. With size 20 the first line takes 13
    // characters and the second is cut to 6.
    used += static_cast<size_t>(w) < size - used ? static_cast<size_t>(w) : size - used - 1;
  }
}

void cv_DumpMemStat(const char* title, unsigned min_count, unsigned min_bytes) {
  Tracker* t = gTracker;
  if (t == nullptr) return;
  FILE* f = tracker::OpenDumpFile("mem_tracker_mem_stat.txt", "ab");
  if (f == nullptr) return;
  struct Row {
    void* site;
    unsigned long long count;
    unsigned long long bytes;
  };
  Row* rows = nullptr;
  size_t n = 0;
  bool tooMany = false;
  {
    Held held(t->lock);
    if (t->sites->size() >= 4096) {
      tooMany = true;
    } else if (!t->sites->empty()) {
      rows = static_cast<Row*>(malloc(t->sites->size() * sizeof(Row)));
      for (const auto& entry : *t->sites) {
        if (rows == nullptr) break;
        const Site& s = entry.second;
        unsigned long long live = s.allocations - s.frees;
        // An estimate from the latest size: three live blocks of a site that last asked for 40
        // bytes count as 120.
        unsigned long long bytes = live * s.lastSize;
        if (live >= min_count || bytes >= min_bytes) rows[n++] = {s.address, live, bytes};
      }
    }
  }
  if (!tooMany) {
    fprintf(f, "# %s\n", title != nullptr ? title : "");
    for (size_t i = 0; i < n; ++i) {
      char text[1024];
      SymbolText(rows[i].site, text, sizeof(text));
      fprintf(f, "%s : [%llu,%llu]\n", text, rows[i].count, rows[i].bytes);
    }
  }
  free(rows);
  fclose(f);
}
