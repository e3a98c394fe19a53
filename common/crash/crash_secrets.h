// Secrets that must never leave the machine in a crash report: launch tokens, login keys, the pak
// archive key. Every module that holds one registers it here; after a crash the table reaches the
// crash reporter on a pipe (never on its command line), and the reporter overwrites every
// occurrence, as bytes and as UTF-16, in each report file before anything is uploaded.
//
// The table is fixed (no allocation, readable from the signal handler): at most 32 secrets of
// 4 to 1024 bytes each.
#pragma once

#include <cstddef>

#include "common/cvcommon_api.h"

// False when the table is full or the size is outside 4..1024 bytes (the secret is then not
// protected; the refusal is logged without the secret). A secret already registered is kept once.
CVCOMMON_C_API bool CvAddCrashReportSecret(const void* bytes, size_t size);
