// RegionSpace: the boundary-tag allocator behind RegionHeap (region_heap.h), working entirely inside
// one memory region that the caller owns. Its state sits at the start of the region; the rest of the
// region is carved into chunks.
//
// The algorithm is Doug Lea's malloc 2.8 in its mspace form: in-use chunks carry one size word in
// front of the user data, free chunks a size word at both ends, free chunks of under 256 bytes sit in
// exact-size small bins, larger ones in 32 tree bins ordered as bitwise tries, the remainder of the
// last split small request is kept as the designated victim, and the untouched end of the region is the
// top chunk. The region never grows, so there are no further segments, no direct allocations and no
// trimming: a request that does not fit yields null.
//
// Figures on x86_64 (a size word is 8 bytes, chunks are 16-byte aligned):
//   - a request of n bytes takes a chunk of (n + 8 + 15) rounded down to a multiple of 16, at least 32;
//     its usable size is the chunk size minus 8 (Malloc(100): a 112-byte chunk, 104 usable bytes);
//   - requests of up to 232 bytes (chunks up to 240) take the small-request paths; small bins step by
//     16 bytes;
//   - the region must be at least kMinRegionSize bytes; below that the space is not made and nothing of
//     the region is read or written.
//
// No locking: the owner (RegionHeap) serialises every call. A pointer inside the region that is not
// a live chunk, or boundary tags that contradict each other, end the process through abort().
#pragma once

#include <cstddef>
#include <cstdint>

class RegionSpace {
 public:
  static constexpr size_t kAlignment = 16;
  static constexpr size_t kChunkOverhead = 8;
  static constexpr size_t kMinChunk = 32;
  static constexpr size_t kMaxSmallRequest = 232;
  // Requests at or above this are refused before any size arithmetic, so nothing can wrap.
  static constexpr size_t kMaxRequest = size_t{1} << 60;
  // Bytes the state takes at the start of the region (checked against the state's real size).
  static constexpr size_t kStateSpan = 448;
  static constexpr size_t kTopFoot = 16;  // the fence-post chunk's two words after top
  // Worst case: 15 bytes to align the state, the state, a top chunk of at least 48 bytes (so that a
  // minimal chunk fits with a top left behind it), 15 bytes lost when the end is aligned, the fence.
  static constexpr size_t kMinRegionSize = 15 + kStateSpan + 48 + 15 + kTopFoot;

  // Makes the state at the start of [base, base + size) and returns it; null (nothing touched) when
  // the region is smaller than kMinRegionSize.
  static RegionSpace* Create(void* base, size_t size);

  void* Malloc(size_t n);
  void* Calloc(size_t count, size_t size);
  // p must be a live block of this space (checked: abort otherwise). Returns its usable size.
  size_t Free(void* p);
  // p must be a live block; on null (does not fit) p stays as it was.
  void* Realloc(void* p, size_t n);
  void* Memalign(size_t alignment, size_t n);
  // 0 for a free chunk; p must lie in the region.
  size_t UsableSize(const void* p) const;

  // Bytes of the top chunk and of all free chunks (the designated victim included): for tests.
  size_t FreeBytes() const;
  size_t TopBytes() const { return topsize_; }

 // Chunk records (defined with the code); named here only so that helpers can take them.
  struct Chunk;
  struct TreeChunk;

 private:
  static constexpr int kSmallBins = 16;
  static constexpr int kTreeBins = 32;

  RegionSpace() = default;
  static size_t RequestToSize(size_t n);
  static int SmallIndex(size_t s) { return static_cast<int>(s >> 4); }
  static size_t SmallIndexToSize(int i) { return static_cast<size_t>(i) << 4; }
  static bool IsSmall(size_t s) { return (s >> 4) < kSmallBins; }
  static int TreeIndex(size_t s);
  static int LeftShiftForTreeIndex(int i);

  [[noreturn]] static void UsageError();
  Chunk* CheckedInUse(const void* mem) const;

  void InsertSmall(Chunk* p, size_t s);
  void UnlinkSmall(Chunk* p, size_t s);
  void InsertLarge(TreeChunk* x, size_t s);
  void UnlinkLarge(TreeChunk* x);
  void InsertChunk(Chunk* p, size_t s);
  void UnlinkChunk(Chunk* p, size_t s);
  void ReplaceVictim(Chunk* p, size_t s);
  void* TakeSmallFromTree(size_t nb);
  void* TakeLarge(size_t nb);
  void FreeChunk(Chunk* p);

  uint32_t smallmap_ = 0;
  uint32_t treemap_ = 0;
  size_t dvsize_ = 0;
  size_t topsize_ = 0;
  char* least_ = nullptr;   // first chunk
  Chunk* dv_ = nullptr;
  Chunk* top_ = nullptr;
  char* fence_ = nullptr;   // the fence-post chunk after top
  size_t magic_ = 0;
  Chunk* smallbins_[kSmallBins] = {};
  TreeChunk* treebins_[kTreeBins] = {};
};
