// Memory-mapped files and named shared memory. The configuration reader maps its input with
// CvOpenMemoryMap; files of 4 GiB and more are mapped whole (the length is 64-bit here).
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/system/handle.h"

struct MemoryMap {
  void* data;        // the view, null when none
  uint64_t length;   // bytes of the view
  unsigned kind;     // 0 for file views, 1 for shared-memory views
  HANDLE file;       // INVALID_HANDLE_VALUE when absent
  HANDLE mapping;    // INVALID_HANDLE_VALUE when absent
};

// Flags of CvOpenSharedMemory.
#define CV_SHM_READWRITE 0x2
#define CV_SHM_CREATE 0x100

// error (when not null) receives the failure text, cut to error_size bytes with its terminator
// (a caller buffer: no std::string crosses the library boundary). An empty file opened read-only
// gives a record of length 0 with no view and the text "empty file <path>".
CVCOMMON_API MemoryMap* CvOpenMemoryMap(const char* path, bool read_only, unsigned size, char* error,
                                        int error_size);
CVCOMMON_API void CvCloseMemoryMap(MemoryMap* map);

CVCOMMON_API HANDLE CvOpenSharedMemory(const char* name, uint64_t size, int flags);
CVCOMMON_API void CvCloseSharedMemory(HANDLE shm);
CVCOMMON_API MemoryMap* CvMapSharedMemory(HANDLE shm, bool read_only, unsigned size);
CVCOMMON_API void CvUnmapSharedMemory(MemoryMap* map);
