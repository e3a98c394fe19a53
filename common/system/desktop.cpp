// Message boxes, keyboard state and the clipboard of the common library.
#include "common/system/desktop.h"

#include <cstring>
#include <mutex>

#include "common/text/code_page.h"
#include "platform/system/message_box.h"

namespace {

// The clipboard is kept by the library (there is no desktop clipboard in headless runs): the text
// as UTF-8.
std::mutex g_clipboard_lock;
char g_clipboard[4 * 1025 + 1];
bool g_clipboard_has_text = false;

}  // namespace

int CryMessageBox(const char* text, const char* caption, unsigned type) {
  return CvPlatformMessageBox(text, caption, type);
}

short CryGetAsyncKeyState(int) { return 0; }

bool CvSetClipBoardUnicodeText(const char* utf8) {
  if (utf8 == nullptr) return false;
  char16_t wide[1025];
  if (CvUtf8To16(wide, 1025, utf8) <= 0) return false;
  std::lock_guard<std::mutex> lock(g_clipboard_lock);
  if (CvUtf16To8(g_clipboard, sizeof(g_clipboard), wide, -1) <= 0) return false;
  g_clipboard_has_text = true;
  return true;
}

bool CvGetClipboardString(unsigned* out, int count) {
  if (out == nullptr || count <= 0) return false;
  char text[1024];
  {
    std::lock_guard<std::mutex> lock(g_clipboard_lock);
    if (!g_clipboard_has_text) return false;
    size_t n = strlen(g_clipboard);
    if (n > 1023) n = 1023;
    memcpy(text, g_clipboard, n);
    text[n] = 0;
  }
  char16_t wide[1024];
  if (CvAcpToWide2(wide, 1024, text) <= 0) return false;
  int i = 0;
  for (; i < count - 1 && wide[i] != 0; ++i) out[i] = wide[i];
  out[i] = 0;
  return true;
}
