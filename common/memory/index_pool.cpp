/*
 * Threads a free list through the first word of equal-sized elements and hands them out by index.
 * InitPool has to run first; PoolAlloc then pops at the caller's head, and PoolFree pushes there
 * or appends behind the caller's tail. All state lives in the elements and in those caller
 * variables.
 */
#include "common/memory/index_pool.h"

#include <cstdint>
#include <cstring>

#include "common/log/log.h"

namespace {

// Elements may sit at any stride, so their words are read and written without alignment assumptions.
inline int32_t Word(void* pool, int stride, int index) {
  int32_t w;
  std::memcpy(&w, static_cast<char*>(pool) + static_cast<intptr_t>(index) * stride, sizeof(w));
  return w;
}

inline void SetWord(void* pool, int stride, int index, int32_t w) {
  std::memcpy(static_cast<char*>(pool) + static_cast<intptr_t>(index) * stride, &w, sizeof(w));
}

// The word that links to `next` (-1: end of the list), allocated bit clear.
inline int32_t Link(int next) { return static_cast<int32_t>(static_cast<uint32_t>(next) << 1); }

}  // namespace

void InitPool(void* pool, int count, int stride, int* head, int* last) {
  if (count < 1) {
    *head = -1;
    if (last != nullptr) *last = -1;
    return;
  }
  // With count 3 the words become 2, 4 and -2.
  for (int i = 0; i < count - 1; ++i) SetWord(pool, stride, i, Link(i + 1));
  SetWord(pool, stride, count - 1, Link(-1));
  *head = 0;
  if (last != nullptr) *last = count - 1;
}

int PoolAlloc(void* pool, int stride, int* head) {
  int index = *head;
  if (index < 0) return -1;
  // Bit 0 of a free word is clear, so the shift gives the next index: 4 leads to 2, and -2 to -1,
  // which empties the list.
  int32_t w = Word(pool, stride, index);
  *head = w >> 1;
  SetWord(pool, stride, index, w | 1);
  return index;
}

void PoolFree(void* pool, int stride, int* head, int index, int* tail) {
  int32_t w = Word(pool, stride, index);
  if ((w & 1) == 0) {
    K7Log(K7LOG_ERROR, "PoolFree: element %d is already free", index);
    return;
  }
  if (tail == nullptr) {
    SetWord(pool, stride, index, Link(*head));
    *head = index;
    return;
  }
  SetWord(pool, stride, index, Link(-1));
  // PoolAlloc does not update the tail, so once the list has run empty *tail is out of date and
  // must not be linked from.
  if (*head < 0) {
    *head = index;
  } else {
    int32_t t = Word(pool, stride, *tail);
    SetWord(pool, stride, *tail, Link(index) | (t & 1));
  }
  *tail = index;
}

int PoolCountFree(void* pool, int stride, int head) {
  int count = 0;
  for (int i = head; i >= 0; i = Word(pool, stride, i) >> 1) ++count;
  return count;
}
