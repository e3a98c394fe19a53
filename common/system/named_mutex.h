// Named single-instance mutexes of the common library: the patcher takes one under its own name
// and one under the game client's name, so that neither a second patcher nor a running client can
// overlap with it.
//
// A named mutex is an flock on "<runtime folder>/<name>.lock" (common/system/lock_file.h): held
// from creation until its handle is closed or the process ends (the system frees an abandoned
// lock, as it frees an abandoned mutex). The descriptor is close-on-exec, so processes the holder
// starts never hold it. Names are plain file names (no '/').
#pragma once

#include "common/cvcommon_api.h"
#include "common/system/handle.h"

// Creates the mutex owned by the caller. Null when it could not be taken; *already_exists (when
// given) then tells whether another holder has it (else errno says why it failed). Close the
// handle with CvCloseSyncObject to release it.
CVCOMMON_API HANDLE CvCreateNamedMutex(const char* name, bool* already_exists);
