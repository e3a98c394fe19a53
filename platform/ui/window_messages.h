// Window messages on this platform: a process-wide message queue on SDL2's event queue, linked into
// the patcher program only (not into the common library).
//
// Any thread may post; the user-interface thread peeks and dispatches. SDL's quit event (SDL turns
// SIGINT and SIGTERM into it) and the window's close button are a request to close: WM_CLOSE to the
// window procedure once one is set (the window then ends the loop in order), the quit message
// before. Only SDL's event subsystem is started here; the window adds video when it exists, and
// its mouse events arrive as WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP (lparam: x | y << 16 in
// window coordinates) and WM_MOUSEWHEEL (wparam's high word the signed delta, 120 per notch;
// lparam the position in desktop coordinates).
#pragma once

#include <cstdint>
#include <functional>

#define WM_DESTROY 0x0002u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_SETCURSOR 0x0020u
#define WM_COPYDATA 0x004Au
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_MOUSEWHEEL 0x020Au
#define WM_USER 0x0400u

// The data of WM_COPYDATA (lparam points at it while the message is dispatched; null: none came).
struct CvCopyData {
  uintptr_t tag;
  uint32_t size;
  const void* data;
};

inline intptr_t CvMakePointParam(int x, int y) {
  return static_cast<intptr_t>((static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF));
}
inline int CvParamX(intptr_t lparam) { return static_cast<int16_t>(lparam & 0xFFFF); }
inline int CvParamY(intptr_t lparam) { return static_cast<int16_t>((lparam >> 16) & 0xFFFF); }

struct CvWindowMessage {
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

// Receives every dispatched message other than WM_QUIT.
typedef void (*CvWindowProc)(const CvWindowMessage* msg);

// Starts the queue (SDL's event subsystem); true when it runs. Safe to call again.
bool CvInitWindowMessages();
// Stops the queue; pending messages are dropped.
void CvShutdownWindowMessages();
// Posts a message from any thread; false when the queue is not running or full.
bool CvPostWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
// Posts the quit message.
bool CvPostQuitMessage(int code);
// Posts WM_COPYDATA with an owned copy of size bytes (data null: a message without data); the copy
// is freed after its dispatch.
bool CvPostCopyData(uintptr_t tag, const void* data, uint32_t size);
// Takes the next message off the queue when there is one (false otherwise, at once).
bool CvPeekWindowMessage(CvWindowMessage* out);
// Waits at most ms for a message to be posted (returns at once when one was posted since the last
// wait); the message itself is then taken with CvPeekWindowMessage. The quit message raised by a
// signal does not end the wait early: it is seen at the next peek.
void CvWaitForWindowMessage(unsigned ms);
// Runs fn on the thread that takes the messages (the one that started the queue, or the one that
// peeked last): at once when called there, else at that thread's next peek, while the caller
// waits. For the window system's calls that belong on its thread (SDL's clipboard pumps its
// events). A call that has not started within timeout_ms is dropped and never runs; one that has
// started is waited for to its end.
enum class CvWindowThreadRun { kRan, kTimedOut, kNoQueue };
CvWindowThreadRun CvRunOnWindowThread(const std::function<void()>& fn, unsigned timeout_ms);
// Hands a message to the window procedure set with CvSetWindowProc (none set: dropped).
void CvDispatchWindowMessage(const CvWindowMessage* msg);
void CvSetWindowProc(CvWindowProc proc);
