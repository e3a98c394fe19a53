// The patcher's own revision: the stamp in its ".corvane" section, read at start-up into the
// process-wide patcher revision, which the service query sends and the self-update compares.
#pragma once

#include <cstdint>

int64_t GetPatcherRevision();
void SetPatcherRevision(int64_t revision);
int64_t ReadOwnRevisionStamp();
