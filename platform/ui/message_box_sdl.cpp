/*
 * Translates the Windows message-box type bits into an SDL message box, blocks until the user
 * answers and returns the matching Windows button ID. The low four bits choose the buttons, the
 * next four the icon, and higher bits the default button. A result of 0 means that no box could be
 * shown, either for want of a real screen or because SDL failed.
 */
#include "platform/ui/message_box_sdl.h"

#include <SDL.h>

#include <cstring>

#include "platform/system/message_box.h"

int CvShowScreenMessageBox(const char* text, const char* caption, unsigned type) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0) return 0;
  struct Button {
    int id;
    const char* label;
  };
  Button buttons[3];
  int count = 0;
  switch (type & 0xFu) {
    case MB_OKCANCEL: buttons[0] = {IDOK, "OK"}; buttons[1] = {IDCANCEL, "Cancel"}; count = 2; break;
    case MB_ABORTRETRYIGNORE: buttons[0] = {IDABORT, "Abort"}; buttons[1] = {IDRETRY, "Retry"}; buttons[2] = {IDIGNORE, "Ignore"}; count = 3; break;
    case MB_YESNOCANCEL: buttons[0] = {IDYES, "Yes"}; buttons[1] = {IDNO, "No"}; buttons[2] = {IDCANCEL, "Cancel"}; count = 3; break;
    case MB_YESNO: buttons[0] = {IDYES, "Yes"}; buttons[1] = {IDNO, "No"}; count = 2; break;
    case MB_RETRYCANCEL: buttons[0] = {IDRETRY, "Retry"}; buttons[1] = {IDCANCEL, "Cancel"}; count = 2; break;
    // MB_OK and any button set not listed above get a single OK button.
    default: buttons[0] = {IDOK, "OK"}; count = 1; break;
  }
  int def = (type & MB_DEFBUTTON3) != 0 ? 2 : (type & MB_DEFBUTTON2) != 0 ? 1 : 0;
  // A default beyond the last button falls back to the first: an OK box with MB_DEFBUTTON2 has def
  // 1 but count 1.
  if (def >= count) def = 0;
  SDL_MessageBoxButtonData data[3];
  for (int i = 0; i < count; ++i) {
    data[i].flags = i == def ? SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT : 0;
    data[i].buttonid = buttons[i].id;
    data[i].text = buttons[i].label;
  }
  Uint32 flags = SDL_MESSAGEBOX_INFORMATION;
  if ((type & 0xF0u) == MB_ICONERROR) flags = SDL_MESSAGEBOX_ERROR;
  else if ((type & 0xF0u) == MB_ICONWARNING) flags = SDL_MESSAGEBOX_WARNING;
  SDL_MessageBoxData box = {flags, nullptr, caption != nullptr ? caption : "", text != nullptr ? text : "",
                            count, data, nullptr};
  int pressed = 0;
  if (SDL_ShowMessageBox(&box, &pressed) != 0) return 0;
  // Closing the box without a button is its cancel, or its one button.
  return pressed > 0 ? pressed : (count > 1 ? IDCANCEL : IDOK);
}
