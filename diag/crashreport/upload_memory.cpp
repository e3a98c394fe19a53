// The HTTP library's allocation functions over the upload's private heap.
#include "diag/crashreport/upload_memory.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/log/log.h"
#include "common/memory/private_heap.h"

namespace {

// libcurl's allocation functions take no context, so the heap they serve is process-wide: set
// while an upload runs, and after it only while libcurl still holds blocks of it.
std::atomic<PrivateHeap*> g_heap{nullptr};
// Blocks handed to libcurl and not yet given back, and blocks libcurl asked for at all (also those
// the heap refused) during the upload.
std::atomic<long long> g_live_blocks{0};
std::atomic<long long> g_requests{0};

void* HeapMalloc(size_t n) {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  PrivateHeap* heap = g_heap.load(std::memory_order_acquire);
  void* block = heap != nullptr ? heap->Alloc(n) : nullptr;
  if (block != nullptr) g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void HeapFree(void* p) {
  PrivateHeap* heap = g_heap.load(std::memory_order_acquire);
  if (p != nullptr && heap != nullptr && heap->Free(p)) g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

void* HeapRealloc(void* p, size_t n) {
  if (p == nullptr) return HeapMalloc(n);
  g_requests.fetch_add(1, std::memory_order_relaxed);
  PrivateHeap* heap = g_heap.load(std::memory_order_acquire);
  return heap != nullptr ? heap->ReAlloc(p, n) : nullptr;
}

char* HeapStrdup(const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(HeapMalloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

void* HeapCalloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = HeapMalloc(count * size);
  if (block != nullptr) memset(block, 0, count * size);
  return block;
}

}  // namespace

UploadMemory::UploadMemory(PrivateHeap* heap) {
  if (g_heap.load(std::memory_order_acquire) != nullptr) {
    K7Log(K7LOG_ERROR, "Crash report not sent: the HTTP library still holds the heap of an earlier upload");
    return;
  }
  if (!heap->Create()) {
    K7Log(K7LOG_ERROR, "Crash report not sent: no private heap for the upload");
    return;
  }
  g_live_blocks.store(0, std::memory_order_relaxed);
  g_requests.store(0, std::memory_order_relaxed);
  g_heap.store(heap, std::memory_order_release);
  // The functions must be in place before libcurl's first block: a block of the C allocator
  // handed back through HeapFree would be taken for one of the heap's.
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, &HeapMalloc, &HeapFree, &HeapRealloc, &HeapStrdup, &HeapCalloc) !=
      CURLE_OK) {
    K7Log(K7LOG_ERROR, "Crash report not sent: the HTTP library cannot be set up");
    g_heap.store(nullptr, std::memory_order_release);
    heap->Destroy();
    return;
  }
  heap_ = heap;
}

UploadMemory::~UploadMemory() {
  if (heap_ == nullptr) return;
  curl_global_cleanup();
  long long live = g_live_blocks.load(std::memory_order_relaxed);
  if (live != 0) {
    K7Log(K7LOG_WARNING, "The upload's heap is kept: the HTTP library still holds %lld blocks (%llu bytes) of it",
          live, static_cast<unsigned long long>(heap_->GetBytesHeld()));
    return;
  }
  // Set up earlier by another part of the process, the library kept the C allocator: the upload
  // still went out, only its memory was not on this heap.
  if (g_requests.load(std::memory_order_relaxed) == 0)
    K7Log(K7LOG_WARNING, "The HTTP library was set up before the upload: its memory was not on the upload's heap");
  g_heap.store(nullptr, std::memory_order_release);
  heap_->Destroy();
}
