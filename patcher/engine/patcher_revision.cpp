#include "patcher/engine/patcher_revision.h"

int64_t GetPatcherRevision() { return 0; }
