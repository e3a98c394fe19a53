// Handles of the common library.
//
// A HANDLE is an object of the library itself (an open file, a find search, an event, a mutex, a
// semaphore, a thread, a started process, a shared-memory region). Every handle is closed with
// CvCloseSyncObject (CvCloseFile is the same operation). Failures of the Cv functions leave the
// system error (errno) in place; CvGetLastError reads it.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

typedef void* HANDLE;
typedef void* HWND;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Waiting without a time limit.
#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif

// Closes any handle of the library; false for null, INVALID_HANDLE_VALUE and pseudo handles.
CVCOMMON_API bool CvCloseSyncObject(HANDLE handle);

// The calling thread's last system error code (errno).
CVCOMMON_API unsigned CvGetLastError();
CVCOMMON_API void CvSetLastError(unsigned code);
