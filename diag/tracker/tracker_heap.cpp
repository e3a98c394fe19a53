/*
 * Cuts aligned slabs into equal blocks by size class, gives a large request a slab of its own, and
 * tells from an address whether a block was handed out there. Alloc tries the freed blocks of a
 * class, then the next uncut one, then NewSlab. Free keeps blocks for reuse; slabs go back to the
 * C run time in Destroy. Nothing here locks, so callers must serialise their calls.
 */
#include "diag/tracker/tracker_heap.h"

#include <cstdlib>
#include <cstring>

// Sits at the start of its own memory. Its 64 bytes and strides in multiples of 16 keep the blocks
// 16-byte aligned.
struct TrackerHeap::Slab {
  Slab* next_all;
  Slab* next_free;  // large slabs only, while their block is free
  size_t bytes;
  size_t stride;
  size_t handed;    // blocks handed out so far (they are cut in order)
  size_t capacity;  // blocks the slab holds
  int cls;          // -1 for a large slab
  int kind;
  char pad[8];
  char* First() { return reinterpret_cast<char*>(this) + sizeof(Slab); }
};

namespace {
constexpr size_t kHeader = 64;
}  // namespace

// Rounds up to a class: 100 bytes gives 115 / 16 - 1 = 6, whose ClassSize is 112; 3000 gives
// kSmallClasses + 1, which holds 4096.
int TrackerHeap::ClassOf(size_t n) {
  if (n <= 1024) return n == 0 ? 0 : static_cast<int>((n + 15) / 16) - 1;
  if (n <= 2048) return kSmallClasses;
  if (n <= 4096) return kSmallClasses + 1;
  if (n <= 8192) return kSmallClasses + 2;
  if (n <= kLargest) return kSmallClasses + 3;
  return -1;
}

size_t TrackerHeap::ClassSize(int c) {
  return c < kSmallClasses ? static_cast<size_t>(c + 1) * 16 : size_t{2048} << (c - kSmallClasses);
}

TrackerHeap::Slab* TrackerHeap::NewSlab(size_t bytes, Kind kind, int cls, size_t stride) {
  // Testing bytes against the cap first keeps cap_ - bytes from wrapping; a cap of 0 means no
  // limit.
  if (cap_ != 0 && (bytes > cap_ || held_ > cap_ - bytes)) return nullptr;
  // Grow the table first, so that a slab is never held without being found.
  if ((table_used_ + 1) * 2 > table_size_) {
    // Doubling keeps the size a power of two for the masks. The 33rd slab takes the table from 64
    // to 128 entries, so it stays at most half full and Find always reaches an empty entry.
    size_t size = table_size_ == 0 ? 64 : table_size_ * 2;
    auto** table = static_cast<Slab**>(calloc(size, sizeof(Slab*)));
    if (table == nullptr) return nullptr;
    Slab** old = table_;
    size_t oldSize = table_size_;
    table_ = table;
    table_size_ = size;
    table_used_ = 0;
    for (size_t i = 0; i < oldSize; ++i) {
      if (old[i] != nullptr) Register(old[i]);
    }
    free(old);
  }
  // The alignment lets Free and IsBlockStart get from a block's start to its slab by clearing the
  // low bits.
  void* memory = aligned_alloc(kSlabSize, bytes);
  if (memory == nullptr) return nullptr;
  auto* slab = static_cast<Slab*>(memory);
  static_assert(sizeof(Slab) == kHeader);
  slab->next_all = all_;
  slab->next_free = nullptr;
  slab->bytes = bytes;
  slab->stride = stride;
  slab->handed = 0;
  slab->capacity = (bytes - kHeader) / stride;
  slab->cls = cls;
  slab->kind = kind;
  all_ = slab;
  held_ += bytes;
  Register(slab);
  return slab;
}

void TrackerHeap::Register(Slab* slab) {
  size_t mask = table_size_ - 1;
  size_t i = (reinterpret_cast<uintptr_t>(slab) >> 16) * 0x9E3779B97F4A7C15ull >> 20 & mask;
  while (table_[i] != nullptr) i = (i + 1) & mask;
  table_[i] = slab;
  ++table_used_;
}

TrackerHeap::Slab* TrackerHeap::Find(uintptr_t base) const {
  if (table_size_ == 0) return nullptr;
  size_t mask = table_size_ - 1;
  size_t i = (base >> 16) * 0x9E3779B97F4A7C15ull >> 20 & mask;
  for (;;) {
    Slab* s = table_[i];
    if (s == nullptr) return nullptr;
    if (reinterpret_cast<uintptr_t>(s) == base) return s;
    i = (i + 1) & mask;
  }
}

void* TrackerHeap::Alloc(size_t n, Kind kind) {
  int c = ClassOf(n);
  if (c < 0) {
    if (n > SIZE_MAX - kHeader - kSlabSize) return nullptr;
    size_t bytes = (n + kHeader + kSlabSize - 1) & ~(kSlabSize - 1);
    // A kept slab of a freed large block of this kind, if one is big enough without wasting half.
    for (Slab** link = &large_free_; *link != nullptr; link = &(*link)->next_free) {
      Slab* s = *link;
      // A kept slab of four slab sizes serves a request for three or four, but not for two.
      if (s->kind == kind && s->bytes >= bytes && s->bytes / 2 < bytes) {
        *link = s->next_free;
        s->next_free = nullptr;
        return s->First();
      }
    }
    Slab* s = NewSlab(bytes, kind, -1, bytes - kHeader);
    if (s == nullptr) return nullptr;
    s->handed = 1;
    return s->First();
  }
  // Lists are separate per kind, so a block never changes kind and the slab's kind holds for all
  // its blocks.
  if (FreeBlock* f = free_[kind][c]) {
    free_[kind][c] = f->next;
    return f;
  }
  Slab* s = current_[kind][c];
  if (s == nullptr || s->handed == s->capacity) {
    s = NewSlab(kSlabSize, kind, c, ClassSize(c));
    if (s == nullptr) return nullptr;
    current_[kind][c] = s;
  }
  return s->First() + s->stride * s->handed++;
}

void TrackerHeap::Free(void* p) {
  Slab* s = Find(reinterpret_cast<uintptr_t>(p) & ~(kSlabSize - 1));
  if (s == nullptr) return;
  if (s->cls < 0) {
    s->next_free = large_free_;
    large_free_ = s;
    return;
  }
  auto* f = static_cast<FreeBlock*>(p);
  f->next = free_[s->kind][s->cls];
  free_[s->kind][s->cls] = f;
}

bool TrackerHeap::IsBlockStart(const void* p, Kind kind) const {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  Slab* s = Find(a & ~(kSlabSize - 1));
  if (s == nullptr || s->kind != kind) return false;
  uintptr_t first = reinterpret_cast<uintptr_t>(s->First());
  if (a < first) return false;
  uintptr_t offset = a - first;
  // Freed blocks still pass, because handed never goes down; the caller must tell live from freed
  // by the block's content.
  return offset % s->stride == 0 && offset / s->stride < s->handed;
}

void TrackerHeap::Destroy() {
  for (Slab* s = all_; s != nullptr;) {
    Slab* next = s->next_all;
    free(s);
    s = next;
  }
  free(table_);
  std::memset(free_, 0, sizeof(free_));
  std::memset(current_, 0, sizeof(current_));
  large_free_ = nullptr;
  all_ = nullptr;
  table_ = nullptr;
  table_size_ = table_used_ = 0;
  held_ = 0;
}
