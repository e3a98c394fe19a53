// The desktop's clipboard and keyboard state through SDL, installed into the common library
// (CvSetDesktopHooks) by the patcher's entry for the whole run. While the window's video side runs
// on a real desktop, the library's clipboard functions reach the desktop's clipboard and its key
// state reads SDL's keyboard; before and after that, and under SDL's offscreen or dummy drivers
// (tests, headless runs), the hooks answer that no window system runs and the library keeps its
// own clipboard.
//
// SDL's clipboard calls run on the window thread (platform/ui/window_messages.h): reading another
// program's clipboard pumps SDL's events, which only that thread may do. A caller on another thread
// waits for the window thread's next turn of its loop.
#pragma once

#include "common/system/desktop.h"

const CvDesktopHooks* CvScreenDesktopHooks();
