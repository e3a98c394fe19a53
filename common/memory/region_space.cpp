#include "common/memory/region_space.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

// Chunk layout: prev_foot is the size of the previous chunk while that one is free (else it belongs
// to the previous chunk's user data); head is this chunk's size with the two flag bits; the user data
// starts at fd. Free chunks link through fd/bk; large free chunks also carry the trie fields.
struct RegionSpace::Chunk {
  size_t prev_foot;
  size_t head;
  Chunk* fd;
  Chunk* bk;
};

// The trie links come straight after the head: a walk reads head and child of each node, and these
// then share a cache line more often. Nothing reads a tree chunk's links through Chunk.
struct RegionSpace::TreeChunk {
  size_t prev_foot;
  size_t head;
  TreeChunk* child[2];
  TreeChunk* fd;
  TreeChunk* bk;
  TreeChunk* parent;  // null for a chunk that hangs in a ring of equal sizes without being a trie node
  int index;
};

namespace {

constexpr size_t kPinuse = 1;  // the previous chunk is in use
constexpr size_t kCinuse = 2;  // this chunk is in use
constexpr size_t kInuseBits = kPinuse | kCinuse;
constexpr size_t kFlagBits = 7;
constexpr int kTreeShift = 8;
static_assert(sizeof(RegionSpace) <= RegionSpace::kStateSpan && RegionSpace::kStateSpan % 16 == 0);

inline size_t SizeOf(size_t head) { return head & ~kFlagBits; }

}  // namespace

#define CHUNK_AT(p, off) reinterpret_cast<RegionSpace::Chunk*>(reinterpret_cast<char*>(p) + (off))
#define CHUNK_SIZE(p) SizeOf((p)->head)
#define MEM_OF(p) (reinterpret_cast<char*>(p) + 16)

size_t RegionSpace::RequestToSize(size_t n) {
  return n < kMinChunk - kChunkOverhead ? kMinChunk : (n + kChunkOverhead + kAlignment - 1) & ~(kAlignment - 1);
}

int RegionSpace::TreeIndex(size_t s) {
  size_t x = s >> kTreeShift;
  if (x == 0) return 0;
  if (x > 0xFFFF) return kTreeBins - 1;
  int k = 63 - __builtin_clzll(x);
  return (k << 1) + static_cast<int>((s >> (k + kTreeShift - 1)) & 1);
}

int RegionSpace::LeftShiftForTreeIndex(int i) {
  return i == kTreeBins - 1 ? 0 : 63 - ((i >> 1) + kTreeShift - 2);
}

void RegionSpace::UsageError() { abort(); }

RegionSpace* RegionSpace::Create(void* base, size_t size) {
  uintptr_t start = reinterpret_cast<uintptr_t>(base);
  if (base == nullptr || size < kMinRegionSize || start > UINTPTR_MAX - size) return nullptr;
  uintptr_t state = (start + 15) & ~uintptr_t{15};
  auto* m = new (reinterpret_cast<void*>(state)) RegionSpace();
  char* first = reinterpret_cast<char*>(state + kStateSpan);
  char* fence = reinterpret_cast<char*>((start + size - kTopFoot) & ~uintptr_t{15});
  m->least_ = first;
  m->fence_ = fence;
  m->top_ = reinterpret_cast<Chunk*>(first);
  m->topsize_ = static_cast<size_t>(fence - first);
  m->top_->head = m->topsize_ | kPinuse;
  // The fence post looks like an in-use chunk, so nothing ever merges past the end of the region.
  reinterpret_cast<Chunk*>(fence)->head = kInuseBits | kTopFoot;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  m->magic_ = ((static_cast<size_t>(now.tv_nsec) ^ 0x55555555u) | 8u) & ~size_t{7};
  return m;
}

// A pointer handed to Free/Realloc/UsableSize must be the user address of an in-use chunk that lies
// between the first chunk and top, followed by a chunk that knows it is in use.
RegionSpace::Chunk* RegionSpace::CheckedInUse(const void* mem) const {
  uintptr_t a = reinterpret_cast<uintptr_t>(mem);
  if ((a & 15) != 0 || a < reinterpret_cast<uintptr_t>(least_) + 16 || a >= reinterpret_cast<uintptr_t>(top_) + 16) {
    UsageError();
  }
  auto* p = reinterpret_cast<Chunk*>(a - 16);
  if ((p->head & kCinuse) == 0) UsageError();
  size_t s = CHUNK_SIZE(p);
  if (s < kMinChunk || s > static_cast<size_t>(reinterpret_cast<char*>(top_) - reinterpret_cast<char*>(p))) UsageError();
  Chunk* next = CHUNK_AT(p, s);
  if ((next->head & kPinuse) == 0) UsageError();
  return p;
}

// ---- bins ----

void RegionSpace::InsertSmall(Chunk* p, size_t s) {
  int i = SmallIndex(s);
  Chunk* first = smallbins_[i];
  p->bk = nullptr;
  p->fd = first;
  if (first != nullptr) first->bk = p;
  smallbins_[i] = p;
  smallmap_ |= 1u << i;
}

void RegionSpace::UnlinkSmall(Chunk* p, size_t s) {
  int i = SmallIndex(s);
  if (p->bk == nullptr) {
    if (smallbins_[i] != p) UsageError();
    smallbins_[i] = p->fd;
  } else {
    if (p->bk->fd != p) UsageError();
    p->bk->fd = p->fd;
  }
  if (p->fd != nullptr) {
    if (p->fd->bk != p) UsageError();
    p->fd->bk = p->bk;
  }
  if (smallbins_[i] == nullptr) smallmap_ &= ~(1u << i);
}

void RegionSpace::InsertLarge(TreeChunk* x, size_t s) {
  int i = TreeIndex(s);
  TreeChunk** h = &treebins_[i];
  x->index = i;
  x->child[0] = x->child[1] = nullptr;
  if ((treemap_ & (1u << i)) == 0) {
    treemap_ |= 1u << i;
    *h = x;
    x->parent = reinterpret_cast<TreeChunk*>(h);  // the root's parent is its bin (compared, never read)
    x->fd = x->bk = x;
    return;
  }
  TreeChunk* t = *h;
  size_t k = s << LeftShiftForTreeIndex(i);
  for (;;) {
    if (SizeOf(t->head) != s) {
      TreeChunk** c = &t->child[(k >> 63) & 1];
      k <<= 1;
      if (*c != nullptr) {
        t = *c;
      } else {
        *c = x;
        x->parent = t;
        x->fd = x->bk = x;
        return;
      }
    } else {
      // Same size: join the ring behind the trie node, outside the trie.
      TreeChunk* f = t->fd;
      t->fd = f->bk = x;
      x->fd = f;
      x->bk = t;
      x->parent = nullptr;
      return;
    }
  }
}

void RegionSpace::UnlinkLarge(TreeChunk* x) {
  TreeChunk* xp = x->parent;
  TreeChunk* r;
  if (x->bk != x) {
    TreeChunk* f = x->fd;
    r = x->bk;
    if (f->bk != x || r->fd != x) UsageError();
    f->bk = r;
    r->fd = f;
  } else {
    TreeChunk** rp = &x->child[1];
    if ((r = *rp) != nullptr || (r = *(rp = &x->child[0])) != nullptr) {
      TreeChunk** cp;
      while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr) r = *(rp = cp);
      *rp = nullptr;
    }
  }
  if (xp == nullptr) return;  // a ring member that was not in the trie
  TreeChunk** h = &treebins_[x->index];
  if (x == *h) {
    if ((*h = r) == nullptr) treemap_ &= ~(1u << x->index);
  } else if (xp->child[0] == x) {
    xp->child[0] = r;
  } else {
    xp->child[1] = r;
  }
  if (r != nullptr) {
    r->parent = xp;
    if (TreeChunk* c0 = x->child[0]) {
      r->child[0] = c0;
      c0->parent = r;
    }
    if (TreeChunk* c1 = x->child[1]) {
      r->child[1] = c1;
      c1->parent = r;
    }
  }
}

void RegionSpace::InsertChunk(Chunk* p, size_t s) {
  if (IsSmall(s)) {
    InsertSmall(p, s);
  } else {
    InsertLarge(reinterpret_cast<TreeChunk*>(p), s);
  }
}

void RegionSpace::UnlinkChunk(Chunk* p, size_t s) {
  if (IsSmall(s)) {
    UnlinkSmall(p, s);
  } else {
    UnlinkLarge(reinterpret_cast<TreeChunk*>(p));
  }
}

// The old victim is always small here: this runs only for small requests larger than it.
void RegionSpace::ReplaceVictim(Chunk* p, size_t s) {
  if (dvsize_ != 0) InsertSmall(dv_, dvsize_);
  dvsize_ = s;
  dv_ = p;
}

namespace {

inline void SetInuseAndPinuse(RegionSpace::Chunk* p, size_t s) {
  p->head = s | kInuseBits;
  CHUNK_AT(p, s)->head |= kPinuse;
}
inline void SetSizeAndPinuseOfInuse(RegionSpace::Chunk* p, size_t s) { p->head = s | kInuseBits; }
inline void SetSizeAndPinuseOfFree(RegionSpace::Chunk* p, size_t s) {
  p->head = s | kPinuse;
  CHUNK_AT(p, s)->prev_foot = s;
}
// Keeps p's own "previous in use" bit.
inline void SetInuse(RegionSpace::Chunk* p, size_t s) {
  p->head = (p->head & kPinuse) | s | kCinuse;
  CHUNK_AT(p, s)->head |= kPinuse;
}

}  // namespace

void* RegionSpace::TakeSmallFromTree(size_t nb) {
  int i = __builtin_ctz(treemap_);
  TreeChunk* v = treebins_[i];
  TreeChunk* t = v;
  size_t rsize = SizeOf(t->head) - nb;
  while ((t = t->child[0] != nullptr ? t->child[0] : t->child[1]) != nullptr) {
    size_t trem = SizeOf(t->head) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
  }
  UnlinkLarge(v);
  auto* p = reinterpret_cast<Chunk*>(v);
  if (rsize < kMinChunk) {
    SetInuseAndPinuse(p, rsize + nb);
  } else {
    SetSizeAndPinuseOfInuse(p, nb);
    Chunk* r = CHUNK_AT(p, nb);
    SetSizeAndPinuseOfFree(r, rsize);
    ReplaceVictim(r, rsize);
  }
  return MEM_OF(p);
}

void* RegionSpace::TakeLarge(size_t nb) {
  TreeChunk* v = nullptr;
  size_t rsize = static_cast<size_t>(0) - nb;  // larger than any remainder
  int idx = TreeIndex(nb);
  TreeChunk* t = treebins_[idx];
  if (t != nullptr) {
    // Walk the trie along nb's bits, remembering the smallest fit and the deepest right subtree left
    // behind (everything there is larger than nb).
    size_t sizebits = nb << LeftShiftForTreeIndex(idx);
    TreeChunk* rst = nullptr;
    for (;;) {
      size_t trem = SizeOf(t->head) - nb;
      if (trem < rsize) {
        v = t;
        if ((rsize = trem) == 0) break;
      }
      TreeChunk* rt = t->child[1];
      t = t->child[(sizebits >> 63) & 1];
      if (rt != nullptr && rt != t) rst = rt;
      if (t == nullptr) {
        t = rst;
        break;
      }
      sizebits <<= 1;
    }
  }
  if (t == nullptr && v == nullptr) {
    uint32_t bit = 1u << idx;
    uint32_t leftbits = (bit << 1 | (0u - (bit << 1))) & treemap_;
    if (leftbits != 0) t = treebins_[__builtin_ctz(leftbits)];
  }
  while (t != nullptr) {
    size_t trem = SizeOf(t->head) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
    t = t->child[0] != nullptr ? t->child[0] : t->child[1];
  }
  // Prefer the designated victim when it fits at least as well.
  if (v == nullptr || rsize >= dvsize_ - nb) return nullptr;
  UnlinkLarge(v);
  auto* p = reinterpret_cast<Chunk*>(v);
  if (rsize < kMinChunk) {
    SetInuseAndPinuse(p, rsize + nb);
  } else {
    SetSizeAndPinuseOfInuse(p, nb);
    Chunk* r = CHUNK_AT(p, nb);
    SetSizeAndPinuseOfFree(r, rsize);
    InsertChunk(r, rsize);
  }
  return MEM_OF(p);
}

void* RegionSpace::Malloc(size_t bytes) {
  size_t nb;
  if (bytes <= kMaxSmallRequest) {
    nb = RequestToSize(bytes);
    int idx = SmallIndex(nb);
    uint32_t smallbits = smallmap_ >> idx;
    if ((smallbits & 3) != 0) {
      // Exact fit, or the next bin up (16 bytes more: too little to split off).
      idx += ~smallbits & 1;
      Chunk* p = smallbins_[idx];
      UnlinkSmall(p, SmallIndexToSize(idx));
      SetInuseAndPinuse(p, SmallIndexToSize(idx));
      return MEM_OF(p);
    }
    if (nb > dvsize_) {
      if (smallbits != 0) {
        uint32_t bit = 1u << idx;
        uint32_t leftbits = (smallbits << idx) & (bit << 1 | (0u - (bit << 1)));
        int i = __builtin_ctz(leftbits);
        Chunk* p = smallbins_[i];
        size_t size = SmallIndexToSize(i);
        UnlinkSmall(p, size);
        size_t rsize = size - nb;
        if (rsize < kMinChunk) {
          SetInuseAndPinuse(p, size);
        } else {
          SetSizeAndPinuseOfInuse(p, nb);
          Chunk* r = CHUNK_AT(p, nb);
          SetSizeAndPinuseOfFree(r, rsize);
          ReplaceVictim(r, rsize);
        }
        return MEM_OF(p);
      }
      if (treemap_ != 0) return TakeSmallFromTree(nb);
    }
  } else if (bytes >= kMaxRequest) {
    return nullptr;
  } else {
    nb = RequestToSize(bytes);
    if (treemap_ != 0) {
      if (void* mem = TakeLarge(nb)) return mem;
    }
  }

  if (nb <= dvsize_) {
    size_t rsize = dvsize_ - nb;
    Chunk* p = dv_;
    if (rsize >= kMinChunk) {
      Chunk* r = dv_ = CHUNK_AT(p, nb);
      dvsize_ = rsize;
      SetSizeAndPinuseOfFree(r, rsize);
      SetSizeAndPinuseOfInuse(p, nb);
    } else {
      size_t dvs = dvsize_;
      dvsize_ = 0;
      dv_ = nullptr;
      SetInuseAndPinuse(p, dvs);
    }
    return MEM_OF(p);
  }
  if (nb < topsize_) {
    size_t rsize = topsize_ -= nb;
    Chunk* p = top_;
    Chunk* r = top_ = CHUNK_AT(p, nb);
    r->head = rsize | kPinuse;
    SetSizeAndPinuseOfInuse(p, nb);
    return MEM_OF(p);
  }
  return nullptr;
}

void* RegionSpace::Calloc(size_t count, size_t size) {
  size_t req;
  if (__builtin_mul_overflow(count, size, &req)) return nullptr;
  void* mem = Malloc(req);
  if (mem != nullptr) std::memset(mem, 0, req);
  return mem;
}

size_t RegionSpace::Free(void* mem) {
  Chunk* p = CheckedInUse(mem);
  size_t usable = CHUNK_SIZE(p) - kChunkOverhead;
  FreeChunk(p);
  return usable;
}

// p is an in-use chunk (checked by the caller or made by this code).
void RegionSpace::FreeChunk(Chunk* p) {
  size_t psize = CHUNK_SIZE(p);
  Chunk* next = CHUNK_AT(p, psize);
  if ((p->head & kPinuse) == 0) {
    size_t prevsize = p->prev_foot;
    Chunk* prev = CHUNK_AT(p, -static_cast<ptrdiff_t>(prevsize));
    if (prevsize < kMinChunk || reinterpret_cast<char*>(prev) < least_ || CHUNK_SIZE(prev) != prevsize ||
        (prev->head & kCinuse) != 0) {
      UsageError();
    }
    psize += prevsize;
    p = prev;
    if (p != dv_) {
      UnlinkChunk(p, prevsize);
    } else if ((next->head & kInuseBits) == kInuseBits) {
      dvsize_ = psize;
      next->head &= ~kPinuse;
      SetSizeAndPinuseOfFree(p, psize);
      return;
    }
  }
  if (reinterpret_cast<char*>(next) > fence_ || (next->head & kPinuse) == 0) UsageError();
  if ((next->head & kCinuse) == 0) {
    if (next == top_) {
      size_t tsize = topsize_ += psize;
      top_ = p;
      p->head = tsize | kPinuse;
      if (p == dv_) {
        dv_ = nullptr;
        dvsize_ = 0;
      }
      return;
    }
    if (next == dv_) {
      size_t dsize = dvsize_ += psize;
      dv_ = p;
      SetSizeAndPinuseOfFree(p, dsize);
      return;
    }
    size_t nsize = CHUNK_SIZE(next);
    psize += nsize;
    UnlinkChunk(next, nsize);
    SetSizeAndPinuseOfFree(p, psize);
    if (p == dv_) {
      dvsize_ = psize;
      return;
    }
  } else {
    next->head &= ~kPinuse;
    SetSizeAndPinuseOfFree(p, psize);
  }
  InsertChunk(p, psize);
}

void* RegionSpace::Realloc(void* mem, size_t bytes) {
  if (bytes >= kMaxRequest) return nullptr;
  Chunk* p = CheckedInUse(mem);
  size_t oldsize = CHUNK_SIZE(p);
  Chunk* next = CHUNK_AT(p, oldsize);
  size_t nb = RequestToSize(bytes);
  if (oldsize >= nb) {
    size_t rsize = oldsize - nb;
    if (rsize >= kMinChunk) {
      Chunk* r = CHUNK_AT(p, nb);
      SetInuse(p, nb);
      SetInuse(r, rsize);
      FreeChunk(r);
    }
    return mem;
  }
  if (next == top_ && oldsize + topsize_ > nb) {
    size_t newsize = oldsize + topsize_;
    size_t newtopsize = newsize - nb;
    Chunk* newtop = CHUNK_AT(p, nb);
    SetInuse(p, nb);
    newtop->head = newtopsize | kPinuse;
    top_ = newtop;
    topsize_ = newtopsize;
    return mem;
  }
  void* fresh = Malloc(bytes);
  if (fresh == nullptr) return nullptr;
  size_t oc = oldsize - kChunkOverhead;
  std::memcpy(fresh, mem, oc < bytes ? oc : bytes);
  FreeChunk(p);
  return fresh;
}

void* RegionSpace::Memalign(size_t alignment, size_t bytes) {
  if (alignment <= kAlignment) return Malloc(bytes);
  // An alignment beyond the largest power of two a request could use can never be met.
  if (alignment > kMaxRequest) return nullptr;
  if (alignment < kMinChunk) alignment = kMinChunk;
  if ((alignment & (alignment - 1)) != 0) {
    size_t a = kMinChunk << 1;
    while (a < alignment) a <<= 1;
    alignment = a;
  }
  if (bytes >= kMaxRequest - alignment - kMinChunk) return nullptr;
  size_t nb = RequestToSize(bytes);
  size_t req = nb + alignment + kMinChunk - kChunkOverhead;
  char* mem = static_cast<char*>(Malloc(req));
  if (mem == nullptr) return nullptr;
  auto* p = reinterpret_cast<Chunk*>(mem - 16);
  if ((reinterpret_cast<uintptr_t>(mem) & (alignment - 1)) != 0) {
    // Find an aligned spot with room for a leading chunk in front of it and give that lead back.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(mem) + alignment - 1) & ~(alignment - 1);
    char* br = reinterpret_cast<char*>(aligned - 16);
    char* pos = static_cast<size_t>(br - reinterpret_cast<char*>(p)) >= kMinChunk ? br : br + alignment;
    auto* newp = reinterpret_cast<Chunk*>(pos);
    size_t leadsize = static_cast<size_t>(pos - reinterpret_cast<char*>(p));
    size_t newsize = CHUNK_SIZE(p) - leadsize;
    newp->head = 0;
    SetInuse(newp, newsize);
    SetInuse(p, leadsize);
    FreeChunk(p);
    p = newp;
  }
  size_t size = CHUNK_SIZE(p);
  if (size > nb + kMinChunk) {
    size_t remsize = size - nb;
    Chunk* rem = CHUNK_AT(p, nb);
    SetInuse(p, nb);
    SetInuse(rem, remsize);
    FreeChunk(rem);
  }
  return MEM_OF(p);
}

size_t RegionSpace::UsableSize(const void* mem) const {
  uintptr_t a = reinterpret_cast<uintptr_t>(mem);
  if ((a & 15) != 0 || a < reinterpret_cast<uintptr_t>(least_) + 16 || a >= reinterpret_cast<uintptr_t>(fence_)) {
    UsageError();
  }
  if (a >= reinterpret_cast<uintptr_t>(top_) + 16) return 0;  // inside top: free
  auto* p = reinterpret_cast<const Chunk*>(a - 16);
  if ((p->head & kCinuse) == 0) return 0;
  return CHUNK_SIZE(p) - kChunkOverhead;
}

size_t RegionSpace::FreeBytes() const {
  size_t total = topsize_ + dvsize_;
  for (char* q = least_; q < reinterpret_cast<char*>(top_);) {
    auto* p = reinterpret_cast<Chunk*>(q);
    size_t s = CHUNK_SIZE(p);
    if ((p->head & kCinuse) == 0 && p != dv_) total += s;
    q += s;
  }
  return total;
}
