// The window-message queue on SDL2's event queue.
#include "platform/ui/window_messages.h"

#include <SDL.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex g_lock;
bool g_running = false;
Uint32 g_message_event = static_cast<Uint32>(-1);
std::atomic<CvWindowProc> g_proc{nullptr};

}  // namespace

bool CvInitWindowMessages() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_running) return true;
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return false;
  if (g_message_event == static_cast<Uint32>(-1)) g_message_event = SDL_RegisterEvents(1);
  if (g_message_event == static_cast<Uint32>(-1)) {
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    return false;
  }
  g_running = true;
  return true;
}

void CvShutdownWindowMessages() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running) return;
  g_running = false;
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

bool CvPostWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running) return false;
  SDL_Event e;
  SDL_zero(e);
  if (message == WM_QUIT) {
    e.type = SDL_QUIT;
  } else {
    e.type = g_message_event;
    e.user.code = static_cast<Sint32>(message);
    e.user.data1 = reinterpret_cast<void*>(wparam);
    e.user.data2 = reinterpret_cast<void*>(lparam);
  }
  return SDL_PushEvent(&e) == 1;
}

bool CvPostQuitMessage(int code) { return CvPostWindowMessage(WM_QUIT, static_cast<uintptr_t>(code), 0); }

bool CvPeekWindowMessage(CvWindowMessage* out) {
  if (!g_running) return false;
  SDL_Event e;
  while (SDL_PollEvent(&e) == 1) {
    if (e.type == SDL_QUIT) {
      *out = {WM_QUIT, 0, 0};
      return true;
    }
    if (e.type == g_message_event) {
      *out = {static_cast<uint32_t>(e.user.code), reinterpret_cast<uintptr_t>(e.user.data1),
              reinterpret_cast<intptr_t>(e.user.data2)};
      return true;
    }
    // Other events belong to the window, which reads them itself once it exists.
  }
  return false;
}

void CvDispatchWindowMessage(const CvWindowMessage* msg) {
  CvWindowProc proc = g_proc.load(std::memory_order_acquire);
  if (proc != nullptr && msg != nullptr) proc(msg);
}

void CvSetWindowProc(CvWindowProc proc) { g_proc.store(proc, std::memory_order_release); }
