// Desktop services of the common library: message boxes without owner, the clipboard and the
// keyboard state. Headless runs answer message boxes from the scripted answer setting of the
// message-box stand-in (platform/system/message_box.h).
//
// The clipboard and the keyboard belong to the window system, which the library does not link: a
// program that has one installs its side with CvSetDesktopHooks (the patcher installs SDL's from
// platform/ui). Without hooks, or while the program's window system is not running, the clipboard
// is a buffer of the library's own and no key is down.
#pragma once

#include "common/cvcommon_api.h"

// Returns the button pressed (IDOK 1, IDCANCEL 2, IDABORT 3, IDRETRY 4, IDIGNORE 5, IDYES 6, IDNO 7).
CVCOMMON_API int CryMessageBox(const char* text, const char* caption, unsigned type);
// The key's state for a Windows virtual-key code: bit 15 (0x8000, a negative short) while it is
// down.
CVCOMMON_API short CryGetAsyncKeyState(int key);
CVCOMMON_API bool CvSetClipBoardUnicodeText(const char* utf8);
// At most count - 1 code units (as 32-bit values) and a terminating 0.
CVCOMMON_API bool CvGetClipboardString(unsigned* out, int count);

// What a hook answers when the window system is not running at the moment of the call; the library
// then answers as it does without hooks.
#define CV_DESKTOP_ABSENT (-1)

// The window system's side of the clipboard and the keyboard. Each hook may be called from any
// thread; a hook that is null counts as absent.
struct CvDesktopHooks {
  // Puts UTF-8 text on the clipboard: 1 done, 0 refused.
  int (*set_clipboard_text)(const char* utf8);
  // The clipboard's text as UTF-8 into text (at most size - 1 bytes and a 0): 1 done, 0 when the
  // clipboard holds no text or cannot be read.
  int (*get_clipboard_text)(char* text, int size);
  // The key's state as CryGetAsyncKeyState reports it.
  int (*get_key_state)(int virtual_key);
};

// Installs hooks (kept by pointer: they must outlive their use); null removes them.
CVCOMMON_API void CvSetDesktopHooks(const CvDesktopHooks* hooks);
