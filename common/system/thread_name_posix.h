// Internal to the common library: naming a thread other than the calling one in the system's
// thread list.
#pragma once

#include <cstdint>

// Writes the name (cut to 15 bytes) to /proc/self/task/<id>/comm; false when that thread is not
// one of this process's.
bool CvSetOtherThreadName(uint32_t thread_id, const char* name);
