// The patcher's own revision, sent to the service and compared by the self-update.
#pragma once

#include <cstdint>

int64_t GetPatcherRevision();
