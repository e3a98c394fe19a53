// The patcher's revision stamp and the process-wide patcher revision.
//
// The stamp is one little-endian int64 alone in the ELF section ".corvane" of the program, set at
// build time from CV_PATCHER_REVISION; the patch service is told it and the self-update compares
// it with the versions the service offers. The section is found by name in the file, like the
// game client's own stamp.
#include <atomic>
#include <cstdint>

#include "patcher/engine/patcher_revision.h"

#ifndef CV_PATCHER_REVISION
#define CV_PATCHER_REVISION 0
#endif

extern "C" {
__attribute__((section(".corvane"), used, aligned(8))) volatile const int64_t cv_patcher_revision_stamp =
    CV_PATCHER_REVISION;
}

namespace {
std::atomic<int64_t> g_revision{0};
}

int64_t ReadOwnRevisionStamp() { return cv_patcher_revision_stamp; }
int64_t GetPatcherRevision() { return g_revision.load(std::memory_order_relaxed); }
void SetPatcherRevision(int64_t revision) { g_revision.store(revision, std::memory_order_relaxed); }
