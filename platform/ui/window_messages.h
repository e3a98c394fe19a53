// Window messages on this platform: a process-wide message queue on SDL2's event queue, linked into
// the patcher program only (not into the common library).
//
// Any thread may post; the user-interface thread peeks and dispatches. SDL's quit event is the quit
// message: SDL turns SIGINT and SIGTERM into it, so Ctrl-C and a polite kill end the main loop and
// the program shuts down in order. Only SDL's event subsystem is started here; the window adds
// video when it exists.
#pragma once

#include <cstdint>

#define WM_QUIT 0x0012u
#define WM_CLOSE 0x0010u
#define WM_USER 0x0400u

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
// Takes the next message off the queue when there is one (false otherwise, at once).
bool CvPeekWindowMessage(CvWindowMessage* out);
// Hands a message to the window procedure set with CvSetWindowProc (none set: dropped).
void CvDispatchWindowMessage(const CvWindowMessage* msg);
void CvSetWindowProc(CvWindowProc proc);
