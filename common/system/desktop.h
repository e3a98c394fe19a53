// Desktop services of the common library: message boxes without owner, the clipboard and the
// keyboard state. Headless runs answer message boxes from the scripted answer setting of the
// message-box stand-in (platform/system/message_box.h); the clipboard is kept by the library.
#pragma once

#include "common/cvcommon_api.h"

// Returns the button pressed (IDOK 1, IDCANCEL 2, IDABORT 3, IDRETRY 4, IDIGNORE 5, IDYES 6, IDNO 7).
CVCOMMON_API int CryMessageBox(const char* text, const char* caption, unsigned type);
CVCOMMON_API short CryGetAsyncKeyState(int key);
CVCOMMON_API bool CvSetClipBoardUnicodeText(const char* utf8);
// At most count - 1 code units (as 32-bit values) and a terminating 0.
CVCOMMON_API bool CvGetClipboardString(unsigned* out, int count);
