// The desktop's clipboard and keyboard state through SDL.
#include "platform/ui/desktop_sdl.h"

#include <SDL.h>

#include <cstring>
#include <string>

#include "platform/ui/window_messages.h"

namespace {

// A clipboard call waits this long for the window thread's turn: the loop turns many times a
// second, so only a window thread that is stuck lets it run out.
constexpr unsigned kWindowThreadWaitMs = 5000;

// On the window thread: whether the video side runs on a desktop that has a clipboard.
bool OnDesktop() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && strcmp(driver, "offscreen") != 0 && strcmp(driver, "dummy") != 0;
}

int Answer(CvWindowThreadRun run, int answer) {
  switch (run) {
    case CvWindowThreadRun::kRan: return answer;
    case CvWindowThreadRun::kTimedOut: return 0;
    case CvWindowThreadRun::kNoQueue: break;
  }
  return CV_DESKTOP_ABSENT;
}

int SetClipboardText(const char* utf8) {
  int answer = CV_DESKTOP_ABSENT;
  CvWindowThreadRun run = CvRunOnWindowThread(
      [&] {
        if (!OnDesktop()) return;
        answer = SDL_SetClipboardText(utf8) == 0 ? 1 : 0;
        // SDL leaves the claim of the clipboard in its connection's buffer until its next turn:
        // sent now, another program that asks right after this call gets the new text.
        SDL_PumpEvents();
      },
      kWindowThreadWaitMs);
  return Answer(run, answer);
}

// The first bytes of text that fit in size - 1 without cutting a character.
void CopyWhole(char* out, int size, const char* text) {
  size_t n = strlen(text);
  if (n > static_cast<size_t>(size - 1)) {
    n = static_cast<size_t>(size - 1);
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, n);
  out[n] = 0;
}

int GetClipboardText(char* text, int size) {
  if (text == nullptr || size <= 0) return 0;
  int answer = CV_DESKTOP_ABSENT;
  CvWindowThreadRun run = CvRunOnWindowThread(
      [&] {
        if (!OnDesktop()) return;
        answer = 0;
        if (SDL_HasClipboardText() != SDL_TRUE) return;
        char* got = SDL_GetClipboardText();
        if (got == nullptr) return;
        if (got[0] != 0) {
          CopyWhole(text, size, got);
          answer = 1;
        }
        SDL_free(got);
      },
      kWindowThreadWaitMs);
  return Answer(run, answer);
}

// Windows virtual-key codes and the SDL scancodes that stand for them (two where the code names
// either of a pair). Letters and digits are looked up through the keyboard layout instead.
struct KeyMapping {
  int vk;
  SDL_Scancode first;
  SDL_Scancode second;
};

const KeyMapping kKeys[] = {
    {0x08, SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_UNKNOWN},
    {0x09, SDL_SCANCODE_TAB, SDL_SCANCODE_UNKNOWN},
    {0x0C, SDL_SCANCODE_CLEAR, SDL_SCANCODE_UNKNOWN},
    {0x0D, SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER},
    {0x10, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT},
    {0x11, SDL_SCANCODE_LCTRL, SDL_SCANCODE_RCTRL},
    {0x12, SDL_SCANCODE_LALT, SDL_SCANCODE_RALT},
    {0x13, SDL_SCANCODE_PAUSE, SDL_SCANCODE_UNKNOWN},
    {0x14, SDL_SCANCODE_CAPSLOCK, SDL_SCANCODE_UNKNOWN},
    {0x1B, SDL_SCANCODE_ESCAPE, SDL_SCANCODE_UNKNOWN},
    {0x20, SDL_SCANCODE_SPACE, SDL_SCANCODE_UNKNOWN},
    {0x21, SDL_SCANCODE_PAGEUP, SDL_SCANCODE_UNKNOWN},
    {0x22, SDL_SCANCODE_PAGEDOWN, SDL_SCANCODE_UNKNOWN},
    {0x23, SDL_SCANCODE_END, SDL_SCANCODE_UNKNOWN},
    {0x24, SDL_SCANCODE_HOME, SDL_SCANCODE_UNKNOWN},
    {0x25, SDL_SCANCODE_LEFT, SDL_SCANCODE_UNKNOWN},
    {0x26, SDL_SCANCODE_UP, SDL_SCANCODE_UNKNOWN},
    {0x27, SDL_SCANCODE_RIGHT, SDL_SCANCODE_UNKNOWN},
    {0x28, SDL_SCANCODE_DOWN, SDL_SCANCODE_UNKNOWN},
    {0x29, SDL_SCANCODE_SELECT, SDL_SCANCODE_UNKNOWN},
    {0x2B, SDL_SCANCODE_EXECUTE, SDL_SCANCODE_UNKNOWN},
    {0x2C, SDL_SCANCODE_PRINTSCREEN, SDL_SCANCODE_UNKNOWN},
    {0x2D, SDL_SCANCODE_INSERT, SDL_SCANCODE_UNKNOWN},
    {0x2E, SDL_SCANCODE_DELETE, SDL_SCANCODE_UNKNOWN},
    {0x2F, SDL_SCANCODE_HELP, SDL_SCANCODE_UNKNOWN},
    {0x5B, SDL_SCANCODE_LGUI, SDL_SCANCODE_UNKNOWN},
    {0x5C, SDL_SCANCODE_RGUI, SDL_SCANCODE_UNKNOWN},
    {0x5D, SDL_SCANCODE_APPLICATION, SDL_SCANCODE_UNKNOWN},
    {0x5F, SDL_SCANCODE_SLEEP, SDL_SCANCODE_UNKNOWN},
    {0x60, SDL_SCANCODE_KP_0, SDL_SCANCODE_UNKNOWN},
    {0x6A, SDL_SCANCODE_KP_MULTIPLY, SDL_SCANCODE_UNKNOWN},
    {0x6B, SDL_SCANCODE_KP_PLUS, SDL_SCANCODE_UNKNOWN},
    {0x6C, SDL_SCANCODE_KP_COMMA, SDL_SCANCODE_UNKNOWN},
    {0x6D, SDL_SCANCODE_KP_MINUS, SDL_SCANCODE_UNKNOWN},
    {0x6E, SDL_SCANCODE_KP_PERIOD, SDL_SCANCODE_UNKNOWN},
    {0x6F, SDL_SCANCODE_KP_DIVIDE, SDL_SCANCODE_UNKNOWN},
    {0x90, SDL_SCANCODE_NUMLOCKCLEAR, SDL_SCANCODE_UNKNOWN},
    {0x91, SDL_SCANCODE_SCROLLLOCK, SDL_SCANCODE_UNKNOWN},
    {0xA0, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_UNKNOWN},
    {0xA1, SDL_SCANCODE_RSHIFT, SDL_SCANCODE_UNKNOWN},
    {0xA2, SDL_SCANCODE_LCTRL, SDL_SCANCODE_UNKNOWN},
    {0xA3, SDL_SCANCODE_RCTRL, SDL_SCANCODE_UNKNOWN},
    {0xA4, SDL_SCANCODE_LALT, SDL_SCANCODE_UNKNOWN},
    {0xA5, SDL_SCANCODE_RALT, SDL_SCANCODE_UNKNOWN},
    {0xAD, SDL_SCANCODE_MUTE, SDL_SCANCODE_UNKNOWN},
    {0xAE, SDL_SCANCODE_VOLUMEDOWN, SDL_SCANCODE_UNKNOWN},
    {0xAF, SDL_SCANCODE_VOLUMEUP, SDL_SCANCODE_UNKNOWN},
    {0xB0, SDL_SCANCODE_AUDIONEXT, SDL_SCANCODE_UNKNOWN},
    {0xB1, SDL_SCANCODE_AUDIOPREV, SDL_SCANCODE_UNKNOWN},
    {0xB2, SDL_SCANCODE_AUDIOSTOP, SDL_SCANCODE_UNKNOWN},
    {0xB3, SDL_SCANCODE_AUDIOPLAY, SDL_SCANCODE_UNKNOWN},
    {0xBA, SDL_SCANCODE_SEMICOLON, SDL_SCANCODE_UNKNOWN},
    {0xBB, SDL_SCANCODE_EQUALS, SDL_SCANCODE_UNKNOWN},
    {0xBC, SDL_SCANCODE_COMMA, SDL_SCANCODE_UNKNOWN},
    {0xBD, SDL_SCANCODE_MINUS, SDL_SCANCODE_UNKNOWN},
    {0xBE, SDL_SCANCODE_PERIOD, SDL_SCANCODE_UNKNOWN},
    {0xBF, SDL_SCANCODE_SLASH, SDL_SCANCODE_UNKNOWN},
    {0xC0, SDL_SCANCODE_GRAVE, SDL_SCANCODE_UNKNOWN},
    {0xDB, SDL_SCANCODE_LEFTBRACKET, SDL_SCANCODE_UNKNOWN},
    {0xDC, SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_UNKNOWN},
    {0xDD, SDL_SCANCODE_RIGHTBRACKET, SDL_SCANCODE_UNKNOWN},
    {0xDE, SDL_SCANCODE_APOSTROPHE, SDL_SCANCODE_UNKNOWN},
    {0xE2, SDL_SCANCODE_NONUSBACKSLASH, SDL_SCANCODE_UNKNOWN},
};

// The scancodes of a virtual-key code; false for a code without one.
bool ScancodesOf(int vk, SDL_Scancode* first, SDL_Scancode* second) {
  *second = SDL_SCANCODE_UNKNOWN;
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
    // Named by the character they type, as the layout places it.
    SDL_Keycode key = vk <= '9' ? static_cast<SDL_Keycode>(SDLK_0 + (vk - '0')) : static_cast<SDL_Keycode>(SDLK_a + (vk - 'A'));
    *first = SDL_GetScancodeFromKey(key);
    return *first != SDL_SCANCODE_UNKNOWN;
  }
  if (vk >= 0x61 && vk <= 0x69) {  // numeric keypad 1 to 9
    *first = static_cast<SDL_Scancode>(SDL_SCANCODE_KP_1 + (vk - 0x61));
    return true;
  }
  if (vk >= 0x70 && vk <= 0x7B) {  // F1 to F12
    *first = static_cast<SDL_Scancode>(SDL_SCANCODE_F1 + (vk - 0x70));
    return true;
  }
  if (vk >= 0x7C && vk <= 0x87) {  // F13 to F24
    *first = static_cast<SDL_Scancode>(SDL_SCANCODE_F13 + (vk - 0x7C));
    return true;
  }
  for (const KeyMapping& k : kKeys) {
    if (k.vk == vk) {
      *first = k.first;
      *second = k.second;
      return true;
    }
  }
  return false;
}

// SDL's keyboard and mouse state are plain arrays and masks that the window thread updates as it
// takes events: any thread may read them.
int GetKeyState(int vk) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return CV_DESKTOP_ABSENT;
  Uint32 button = 0;
  switch (vk) {
    case 0x01: button = SDL_BUTTON_LMASK; break;
    case 0x02: button = SDL_BUTTON_RMASK; break;
    case 0x04: button = SDL_BUTTON_MMASK; break;
    case 0x05: button = SDL_BUTTON_X1MASK; break;
    case 0x06: button = SDL_BUTTON_X2MASK; break;
    default: break;
  }
  if (button != 0) return (SDL_GetMouseState(nullptr, nullptr) & button) != 0 ? 0x8000 : 0;
  SDL_Scancode first, second;
  if (!ScancodesOf(vk, &first, &second)) return 0;
  int count = 0;
  const Uint8* keys = SDL_GetKeyboardState(&count);
  auto down = [&](SDL_Scancode s) { return s != SDL_SCANCODE_UNKNOWN && s < count && keys[s] != 0; };
  return down(first) || down(second) ? 0x8000 : 0;
}

const CvDesktopHooks kHooks = {&SetClipboardText, &GetClipboardText, &GetKeyState};

}  // namespace

const CvDesktopHooks* CvScreenDesktopHooks() { return &kHooks; }
