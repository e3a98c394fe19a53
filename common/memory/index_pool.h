// Index pools: a fixed array of equal-sized elements in caller memory, handed out by index. The free
// elements form a list threaded through the first 32-bit word of each element: bits 1 to 31 hold the
// next free index (the word shifted right arithmetically by one; -1 ends the list, so the last free
// element holds -2) and bit 0 is set while the element is allocated. The rest of each element is
// the caller's. The caller keeps the head (index of the first free element, negative when none) and,
// optionally, a tail (index of the last free element): with a tail, freed elements go to the end of
// the list and are handed out in the order they were freed; without, the last freed goes out first.
//
// No lock and no bounds check of indices: callers that share a pool between threads or pass an index
// outside [0, count) answer for that themselves. The stride is at least 4 bytes.
#pragma once

#include "common/cvcommon_api.h"

// Links all count elements in index order and sets *head = 0 (and *last = count - 1 when given).
// count < 1 writes nothing and sets *head (and *last) to -1: an empty pool.
CVCOMMON_API void InitPool(void* pool, int count, int stride, int* head, int* last);
// The index at *head, now allocated; -1 (nothing changed) when no element is free.
CVCOMMON_API int PoolAlloc(void* pool, int stride, int* head);
// Gives index back (to the front of the list, or to its end when tail is given). An element that is
// already free is left alone and the call is logged: freeing it twice would hand it out twice.
CVCOMMON_API void PoolFree(void* pool, int stride, int* head, int index, int* tail);
// The number of free elements on the list from head.
CVCOMMON_API int PoolCountFree(void* pool, int stride, int head);
