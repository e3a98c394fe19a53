// The patch states: where the patch run stands. The application object holds the current one
// (patch_app.h); the worker, the download and apply threads and the window move it forward, and
// each change goes to the window as WM_PATCH_STATE and to the page by its name.
#pragma once

#include <cstdint>

enum PatchState : int32_t {
  PS_INIT = 0,
  PS_QUERY_SERVICE = 1,
  PS_QUERY_UPDATE_PATCHER = 2,
  PS_UNPACK = 3,
  PS_QUERY_PATCH = 4,
  PS_VERIFY_MASTER_PAK = 5,
  PS_INIT_DOWNLOAD = 6,
  PS_PRE_DOWNLOADING = 7,
  PS_DOWNLOADING = 8,
  PS_PAUSE = 9,
  PS_APPLYING = 10,
  PS_COMPLETED = 11,
};

// The window message of a state change: wparam the previous state, lparam the new one.
#define WM_PATCH_STATE (0x0400u + 1u)

// The name the page is told ("PS_INIT" ... "PS_COMPLETED"); "PS_UNKNOWN" outside the table.
const char* PatchStateName(int32_t state);
