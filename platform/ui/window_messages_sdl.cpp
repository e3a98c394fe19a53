// The window-message queue on SDL2's event queue.
#include "platform/ui/window_messages.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
bool g_running = false;
// Two registered event types: the posted window messages and, one above, the calls to run on the
// window thread.
Uint32 g_message_event = static_cast<Uint32>(-1);
Uint32 g_call_event = static_cast<Uint32>(-1);
std::atomic<CvWindowProc> g_proc{nullptr};
std::atomic<std::thread::id> g_window_thread{};

// A call handed to the window thread. The event carries a reference of its own, so whichever of
// the caller and the window thread is done last frees it.
struct WindowThreadCall {
  enum State { kQueued, kRunning, kDone, kDropped, kCancelled };
  std::function<void()> fn;
  std::mutex lock;
  std::condition_variable changed;
  State state = kQueued;
};
using CallRef = std::shared_ptr<WindowThreadCall>;

void FinishCall(const CallRef& call, WindowThreadCall::State state) {
  {
    std::lock_guard<std::mutex> hold(call->lock);
    call->state = state;
  }
  call->changed.notify_all();
}

// On the window thread: runs the call unless its caller gave up on it.
void RunCall(const CallRef& call) {
  {
    std::lock_guard<std::mutex> hold(call->lock);
    if (call->state != WindowThreadCall::kQueued) return;
    call->state = WindowThreadCall::kRunning;
  }
  call->fn();
  FinishCall(call, WindowThreadCall::kDone);
}

// Wakes an idle main loop when a message is posted: every post advances the sequence, and a wait
// returns as soon as the sequence differs from the one the last wait saw.
std::mutex g_wake_lock;
std::condition_variable g_wake;
uint64_t g_posted = 0;
uint64_t g_seen = 0;

// The copy of a WM_COPYDATA that travels in the event and is freed after its dispatch.
struct OwnedCopy {
  CvCopyData header;
  unsigned char bytes[1];
};

void FreeCopy(const CvWindowMessage& msg) {
  if (msg.message == WM_COPYDATA && msg.lparam != 0) free(reinterpret_cast<void*>(msg.lparam));
}

bool PushEventLocked(Uint32 type, uint32_t message, void* data1, void* data2) {
  if (!g_running) return false;
  SDL_Event e;
  SDL_zero(e);
  e.type = type;
  e.user.code = static_cast<Sint32>(message);
  e.user.data1 = data1;
  e.user.data2 = data2;
  if (SDL_PushEvent(&e) != 1) return false;
  {
    std::lock_guard<std::mutex> wake(g_wake_lock);
    ++g_posted;
  }
  g_wake.notify_one();
  return true;
}

bool PushLocked(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return PushEventLocked(g_message_event, message, reinterpret_cast<void*>(wparam), reinterpret_cast<void*>(lparam));
}

}  // namespace

bool CvInitWindowMessages() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_running) return true;
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return false;
  if (g_message_event == static_cast<Uint32>(-1)) {
    g_message_event = SDL_RegisterEvents(2);
    if (g_message_event != static_cast<Uint32>(-1)) g_call_event = g_message_event + 1;
  }
  if (g_message_event == static_cast<Uint32>(-1)) {
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    return false;
  }
  g_window_thread.store(std::this_thread::get_id());
  g_running = true;
  return true;
}

void CvShutdownWindowMessages() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running) return;
  g_running = false;
  // Owned copies still queued are freed with their events; callers still waiting for their call
  // learn that it never runs.
  SDL_Event e;
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, g_message_event, g_call_event) == 1) {
    if (e.type == g_call_event) {
      auto* call = static_cast<CallRef*>(e.user.data1);
      {
        std::lock_guard<std::mutex> hold((*call)->lock);
        if ((*call)->state == WindowThreadCall::kQueued) (*call)->state = WindowThreadCall::kCancelled;
      }
      (*call)->changed.notify_all();
      delete call;
      continue;
    }
    FreeCopy({static_cast<uint32_t>(e.user.code), reinterpret_cast<uintptr_t>(e.user.data1),
              reinterpret_cast<intptr_t>(e.user.data2)});
  }
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

bool CvPostWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> hold(g_lock);
  return PushLocked(message, wparam, lparam);
}

bool CvPostQuitMessage(int code) { return CvPostWindowMessage(WM_QUIT, static_cast<uintptr_t>(code), 0); }

bool CvPostCopyData(uintptr_t tag, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (data == nullptr) return PushLocked(WM_COPYDATA, 0, 0);
  auto* copy = static_cast<OwnedCopy*>(malloc(sizeof(OwnedCopy) + size));
  if (copy == nullptr) return false;
  memcpy(copy->bytes, data, size);
  copy->bytes[size] = 0;
  copy->header = {tag, size, copy->bytes};
  if (!PushLocked(WM_COPYDATA, 0, reinterpret_cast<intptr_t>(copy))) {
    free(copy);
    return false;
  }
  return true;
}

bool CvPeekWindowMessage(CvWindowMessage* out) {
  if (!g_running) return false;
  g_window_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  SDL_Event e;
  while (SDL_PollEvent(&e) == 1) {
    bool has_window = g_proc.load(std::memory_order_acquire) != nullptr;
    switch (e.type) {
      case SDL_QUIT:
        *out = {has_window ? WM_CLOSE : WM_QUIT, 0, 0};
        return true;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE && has_window) {
          *out = {WM_CLOSE, 0, 0};
          return true;
        }
        break;
      case SDL_MOUSEMOTION:
        *out = {WM_MOUSEMOVE, 0, CvMakePointParam(e.motion.x, e.motion.y)};
        return true;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT) break;
        *out = {e.type == SDL_MOUSEBUTTONDOWN ? WM_LBUTTONDOWN : WM_LBUTTONUP, 0, CvMakePointParam(e.button.x, e.button.y)};
        return true;
      case SDL_MOUSEWHEEL: {
        // The wheel's place is the pointer's, on the desktop as the window reports it.
        int mx = e.wheel.mouseX, my = e.wheel.mouseY, wx = 0, wy = 0;
        SDL_Window* w = SDL_GetWindowFromID(e.wheel.windowID);
        if (w != nullptr) SDL_GetWindowPosition(w, &wx, &wy);
        int delta = e.wheel.y * 120;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) delta = -delta;
        *out = {WM_MOUSEWHEEL, static_cast<uintptr_t>(static_cast<uint32_t>(delta & 0xFFFF) << 16),
                CvMakePointParam(wx + mx, wy + my)};
        return true;
      }
      default:
        if (e.type == g_call_event) {
          auto* call = static_cast<CallRef*>(e.user.data1);
          RunCall(*call);
          delete call;
          break;
        }
        if (e.type == g_message_event) {
          *out = {static_cast<uint32_t>(e.user.code), reinterpret_cast<uintptr_t>(e.user.data1),
                  reinterpret_cast<intptr_t>(e.user.data2)};
          return true;
        }
        break;
    }
  }
  return false;
}

void CvWaitForWindowMessage(unsigned ms) {
  std::unique_lock<std::mutex> wake(g_wake_lock);
  if (g_posted == g_seen) g_wake.wait_for(wake, std::chrono::milliseconds(ms), [] { return g_posted != g_seen; });
  g_seen = g_posted;
}

CvWindowThreadRun CvRunOnWindowThread(const std::function<void()>& fn, unsigned timeout_ms) {
  if (std::this_thread::get_id() == g_window_thread.load(std::memory_order_relaxed)) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (!g_running) return CvWindowThreadRun::kNoQueue;
    }
    fn();
    return CvWindowThreadRun::kRan;
  }
  auto call = std::make_shared<WindowThreadCall>();
  call->fn = fn;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto* ref = new CallRef(call);
    if (!PushEventLocked(g_call_event, 0, ref, nullptr)) {
      delete ref;
      return CvWindowThreadRun::kNoQueue;
    }
  }
  std::unique_lock<std::mutex> hold(call->lock);
  auto settled = [&] { return call->state == WindowThreadCall::kDone || call->state == WindowThreadCall::kCancelled; };
  if (!call->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), settled)) {
    if (call->state == WindowThreadCall::kQueued) {
      call->state = WindowThreadCall::kDropped;
      return CvWindowThreadRun::kTimedOut;
    }
    // Started: fn may use what the caller lent it, so the caller stays until it ends.
    call->changed.wait(hold, settled);
  }
  return call->state == WindowThreadCall::kDone ? CvWindowThreadRun::kRan : CvWindowThreadRun::kNoQueue;
}

void CvDispatchWindowMessage(const CvWindowMessage* msg) {
  if (msg == nullptr) return;
  CvWindowProc proc = g_proc.load(std::memory_order_acquire);
  if (proc != nullptr) proc(msg);
  FreeCopy(*msg);
}

void CvSetWindowProc(CvWindowProc proc) { g_proc.store(proc, std::memory_order_release); }
