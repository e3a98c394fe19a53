// Message boxes, keyboard state and the clipboard of the common library.
#include "common/system/desktop.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/text/code_page.h"
#include "platform/system/message_box.h"

namespace {

std::atomic<const CvDesktopHooks*> g_hooks{nullptr};

// Without a window system the clipboard is kept by the library: the text as UTF-8.
std::mutex g_clipboard_lock;
char g_clipboard[4 * 1025 + 1];
bool g_clipboard_has_text = false;

// The clipboard's text (at most 1023 bytes, as the ANSI text of the system it stands in for);
// false when there is none.
bool ReadClipboardText(char (&text)[1024]) {
  const CvDesktopHooks* hooks = g_hooks.load(std::memory_order_acquire);
  if (hooks != nullptr && hooks->get_clipboard_text != nullptr) {
    int answer = hooks->get_clipboard_text(text, sizeof text);
    if (answer != CV_DESKTOP_ABSENT) return answer == 1;
  }
  std::lock_guard<std::mutex> lock(g_clipboard_lock);
  if (!g_clipboard_has_text) return false;
  size_t n = strlen(g_clipboard);
  if (n > 1023) n = 1023;
  memcpy(text, g_clipboard, n);
  text[n] = 0;
  return true;
}

}  // namespace

int CryMessageBox(const char* text, const char* caption, unsigned type) {
  return CvPlatformMessageBox(text, caption, type);
}

short CryGetAsyncKeyState(int key) {
  const CvDesktopHooks* hooks = g_hooks.load(std::memory_order_acquire);
  if (hooks == nullptr || hooks->get_key_state == nullptr) return 0;
  int state = hooks->get_key_state(key);
  return state == CV_DESKTOP_ABSENT ? 0 : static_cast<short>(state & 0xFFFF);
}

bool CvSetClipBoardUnicodeText(const char* utf8) {
  if (utf8 == nullptr) return false;
  // The text passes through UTF-16 as on the system it stands in for: cut to 1024 code units.
  char16_t wide[1025];
  if (CvUtf8To16(wide, 1025, utf8) <= 0) return false;
  char text[sizeof g_clipboard];
  if (CvUtf16To8(text, sizeof text, wide, -1) <= 0) return false;
  const CvDesktopHooks* hooks = g_hooks.load(std::memory_order_acquire);
  if (hooks != nullptr && hooks->set_clipboard_text != nullptr) {
    int answer = hooks->set_clipboard_text(text);
    if (answer != CV_DESKTOP_ABSENT) return answer == 1;
  }
  std::lock_guard<std::mutex> lock(g_clipboard_lock);
  memcpy(g_clipboard, text, sizeof g_clipboard);
  g_clipboard_has_text = true;
  return true;
}

bool CvGetClipboardString(unsigned* out, int count) {
  if (out == nullptr || count <= 0) return false;
  char text[1024];
  if (!ReadClipboardText(text)) return false;
  char16_t wide[1024];
  if (CvAcpToWide2(wide, 1024, text) <= 0) return false;
  int i = 0;
  for (; i < count - 1 && wide[i] != 0; ++i) out[i] = wide[i];
  out[i] = 0;
  return true;
}

void CvSetDesktopHooks(const CvDesktopHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }
