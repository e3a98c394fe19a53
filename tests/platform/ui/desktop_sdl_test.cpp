// The common library's clipboard and key state through the window system: under an X server of
// the test's own, another client of that server (a second X connection in this process) reads what
// the library put on the clipboard, offers text that the library reads, and sends key and button
// presses to the SDL window, while this thread runs the window loop as the patcher's main thread
// does. Calls from other threads are handed to the loop's thread.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/system/desktop.h"
#include "platform/ui/desktop_sdl.h"
#include "platform/ui/window.h"
#include "platform/ui/window_messages.h"
#include "support/xvfb.h"

// Xlib's macros (None, Bool, Status ...) would clash with GoogleTest's names: its headers come last.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// SDL's X11 driver keeps a block of the D-Bus library to the end of the process. (The sanitizer
// runtime looks the function up by name, so it must be visible despite -fvisibility=hidden.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // only a hang runs this out

// Runs the window loop on this thread until done() holds (or the patience runs out).
bool PumpUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    CvWindowMessage msg;
    while (CvPeekWindowMessage(&msg)) CvDispatchWindowMessage(&msg);
    CvWaitForWindowMessage(5);
  }
  return true;
}

// Runs fn on a thread of its own while this thread runs the window loop; fn's result.
template <typename T>
T OnWorker(const std::function<T()>& fn) {
  std::atomic<bool> done{false};
  T result{};
  std::thread worker([&] {
    result = fn();
    done = true;
  });
  bool ended = PumpUntil([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(ended);
  return result;
}

std::u16string Units(const unsigned* out) {
  std::u16string s;
  for (; *out != 0; ++out) s.push_back(static_cast<char16_t>(*out));
  return s;
}

// Another client of the X server, with a window of its own for selections.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    XSelectInput(dpy_, window_, PropertyChangeMask);
    XFlush(dpy_);
  }
  ~XClient() {
    StopServing();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() { return dpy_; }

  // The clipboard's text as UTF-8, asked for as another program asks; the window loop runs
  // meanwhile, since the owner may be this process's SDL. False when no answer came.
  bool ReadClipboard(std::string* text) {
    Atom property = XInternAtom(dpy_, "CV_TEST_CLIP", False);
    XConvertSelection(dpy_, clipboard_, utf8_, property, window_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    bool answered = PumpUntil([&] { return XCheckTypedWindowEvent(dpy_, window_, SelectionNotify, &ev) == True; });
    if (!answered || ev.xselection.property == None) return false;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, window_, property, 0, 65536, True, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data == nullptr) return false;
    text->assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return type == utf8_;
  }

  // Takes the clipboard with text and answers every request for it on a thread of its own (this
  // connection is then that thread's alone).
  void ServeClipboard(const std::string& text) {
    offered_ = text;
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    XFlush(dpy_);
    serving_ = true;
    server_ = std::thread([this] { Serve(); });
  }
  void StopServing() {
    if (!serving_.exchange(false)) return;
    server_.join();
  }

  // Sends a key or button event to a window, as the X server delivers the user's presses.
  void SendKey(Window to, KeySym sym, bool press) {
    XEvent ev = {};
    ev.xkey.type = press ? KeyPress : KeyRelease;
    ev.xkey.display = dpy_;
    ev.xkey.window = to;
    ev.xkey.root = DefaultRootWindow(dpy_);
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = XKeysymToKeycode(dpy_, sym);
    XSendEvent(dpy_, to, True, press ? KeyPressMask : KeyReleaseMask, &ev);
    XFlush(dpy_);
  }
  void SendButton(Window to, unsigned button, bool press) {
    XEvent ev = {};
    ev.xbutton.type = press ? ButtonPress : ButtonRelease;
    ev.xbutton.display = dpy_;
    ev.xbutton.window = to;
    ev.xbutton.root = DefaultRootWindow(dpy_);
    ev.xbutton.time = CurrentTime;
    ev.xbutton.same_screen = True;
    ev.xbutton.button = button;
    ev.xbutton.x = ev.xbutton.y = 10;
    XSendEvent(dpy_, to, True, press ? ButtonPressMask : ButtonReleaseMask, &ev);
    XFlush(dpy_);
  }

 private:
  void Serve() {
    while (serving_) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (XPending(dpy_) == 0 && poll(&p, 1, 20) <= 0) continue;
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& rq = ev.xselectionrequest;
      XEvent reply = {};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = rq.requestor;
      reply.xselection.selection = rq.selection;
      reply.xselection.target = rq.target;
      reply.xselection.time = rq.time;
      reply.xselection.property = None;
      if (rq.target == utf8_) {
        XChangeProperty(dpy_, rq.requestor, rq.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered_.data()), static_cast<int>(offered_.size()));
        reply.xselection.property = rq.property;
      } else if (rq.target == targets_) {
        Atom list[] = {targets_, utf8_};
        XChangeProperty(dpy_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        reply.xselection.property = rq.property;
      }
      XSendEvent(dpy_, rq.requestor, False, 0, &reply);
      XFlush(dpy_);
    }
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0;
  std::string offered_;
  std::atomic<bool> serving_{false};
  std::thread server_;
};

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new cvtest::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_TRUE(CvInitWindowMessages());
    CvSetDesktopHooks(CvScreenDesktopHooks());
  }
  void TearDown() override {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (video_) CvShutdownWindowVideo();
    CvSetDesktopHooks(nullptr);
    CvShutdownWindowMessages();
  }
  // The window's video side on the X server, with a window of SDL's to send input to.
  void StartVideo() {
    ASSERT_TRUE(CvInitWindowVideo()) << SDL_GetError();
    video_ = true;
    window_ = SDL_CreateWindow("desktop test", 0, 0, 64, 64, SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window_, &info));
    x_window_ = info.info.x11.window;
  }

  static cvtest::Xvfb* xvfb_;
  bool video_ = false;
  SDL_Window* window_ = nullptr;
  Window x_window_ = 0;
};
cvtest::Xvfb* DesktopTest::xvfb_ = nullptr;

TEST_F(DesktopTest, TextPutOnTheClipboardReachesOtherPrograms) {
  // Before the video side runs, the library keeps the text itself.
  ASSERT_TRUE(CvSetClipBoardUnicodeText("kept by the library"));
  ASSERT_NO_FATAL_FAILURE(StartVideo());
  XClient other(xvfb_->display());
  ASSERT_TRUE(other.ok());

  const std::string from_worker = "h\xc3\xa9llo \xe2\x9c\x93 from a worker";
  EXPECT_TRUE(OnWorker<bool>([&] { return CvSetClipBoardUnicodeText(from_worker.c_str()); }));
  std::string seen;
  ASSERT_TRUE(other.ReadClipboard(&seen));
  EXPECT_EQ(seen, from_worker);

  EXPECT_TRUE(CvSetClipBoardUnicodeText("from the window thread"));
  ASSERT_TRUE(other.ReadClipboard(&seen));
  EXPECT_EQ(seen, "from the window thread");

  // The desktop's text never went into the library's own buffer.
  CvSetDesktopHooks(nullptr);
  unsigned out[64];
  ASSERT_TRUE(CvGetClipboardString(out, 64));
  EXPECT_EQ(Units(out), u"kept by the library");
}

TEST_F(DesktopTest, TextOfferedByAnotherProgramIsRead) {
  ASSERT_NO_FATAL_FAILURE(StartVideo());
  XClient other(xvfb_->display());
  ASSERT_TRUE(other.ok());
  other.ServeClipboard("Gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c");

  unsigned out[64] = {};
  EXPECT_TRUE(OnWorker<bool>([&] { return CvGetClipboardString(out, 64); }));
  EXPECT_EQ(Units(out), u"Grüße, 世界");
  unsigned cut[4] = {};
  EXPECT_TRUE(CvGetClipboardString(cut, 4)) << "from the window thread itself";
  EXPECT_EQ(Units(cut), u"Grü");
  other.StopServing();
}

TEST_F(DesktopTest, KeyAndButtonStateFollowsTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(StartVideo());
  XClient other(xvfb_->display());
  ASSERT_TRUE(other.ok());
  struct Case {
    KeySym sym;
    std::vector<int> down;  // virtual keys that read as down while it is pressed
    std::vector<int> up;    // ... and ones that do not
  } cases[] = {
      {XK_a, {'A'}, {'B', 0x10}},
      {XK_7, {'7'}, {'8', 0x67}},
      {XK_Shift_L, {0x10, 0xA0}, {0xA1, 0x11}},
      {XK_Control_R, {0x11, 0xA3}, {0xA2, 0x10}},
      {XK_Return, {0x0D}, {0x20}},
      {XK_F5, {0x74}, {0x73, 0x75}},
      {XK_KP_7, {0x67}, {'7'}},
  };
  auto state = [](int vk) { return OnWorker<short>([vk] { return CryGetAsyncKeyState(vk); }); };
  for (const Case& c : cases) {
    SCOPED_TRACE(XKeysymToString(c.sym));
    other.SendKey(x_window_, c.sym, true);
    EXPECT_TRUE(PumpUntil([&] { return CryGetAsyncKeyState(c.down[0]) != 0; }));
    for (int vk : c.down) EXPECT_EQ(static_cast<unsigned short>(state(vk)), 0x8000u) << vk;
    for (int vk : c.up) EXPECT_EQ(state(vk), 0) << vk;
    other.SendKey(x_window_, c.sym, false);
    EXPECT_TRUE(PumpUntil([&] { return CryGetAsyncKeyState(c.down[0]) == 0; }));
  }
  other.SendButton(x_window_, Button1, true);
  EXPECT_TRUE(PumpUntil([] { return CryGetAsyncKeyState(0x01) != 0; }));
  EXPECT_EQ(state(0x02), 0);
  other.SendButton(x_window_, Button1, false);
  EXPECT_TRUE(PumpUntil([] { return CryGetAsyncKeyState(0x01) == 0; }));
}

TEST_F(DesktopTest, WithoutTheVideoSideTheLibraryKeepsItsOwnClipboard) {
  // The hooks are installed but no window system runs: the library's own buffer serves.
  EXPECT_TRUE(OnWorker<bool>([] { return CvSetClipBoardUnicodeText("library only"); }));
  unsigned out[32];
  ASSERT_TRUE(CvGetClipboardString(out, 32));
  EXPECT_EQ(Units(out), u"library only");
  EXPECT_EQ(CryGetAsyncKeyState('A'), 0);
}

// ---- calls handed to the window thread ----

class WindowThreadCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CvInitWindowMessages()); }
  void TearDown() override { CvShutdownWindowMessages(); }
};

TEST_F(WindowThreadCalls, RunOnTheLoopsThreadOrAtOnceThere) {
  std::thread::id here = std::this_thread::get_id(), ran_on;
  EXPECT_EQ(CvRunOnWindowThread([&] { ran_on = std::this_thread::get_id(); }, 1000), CvWindowThreadRun::kRan);
  EXPECT_EQ(ran_on, here) << "called on the window thread: at once";
  ran_on = {};
  auto result = OnWorker<CvWindowThreadRun>(
      [&] { return CvRunOnWindowThread([&] { ran_on = std::this_thread::get_id(); }, 20000); });
  EXPECT_EQ(result, CvWindowThreadRun::kRan);
  EXPECT_EQ(ran_on, here);
}

TEST_F(WindowThreadCalls, ACallNotTakenInTimeNeverRuns) {
  std::atomic<int> runs{0};
  CvWindowThreadRun result = CvWindowThreadRun::kRan;
  std::thread caller([&] { result = CvRunOnWindowThread([&] { ++runs; }, 100); });
  caller.join();  // the loop does not turn meanwhile
  EXPECT_EQ(result, CvWindowThreadRun::kTimedOut);
  CvWindowMessage msg;
  while (CvPeekWindowMessage(&msg)) CvDispatchWindowMessage(&msg);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(WindowThreadCalls, ACallWaitingWhenTheQueueStopsNeverRuns) {
  std::atomic<int> runs{0};
  std::atomic<bool> waiting{false};
  CvWindowThreadRun result = CvWindowThreadRun::kRan;
  std::thread caller([&] {
    waiting = true;
    result = CvRunOnWindowThread([&] { ++runs; }, 60000);
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the call is queued by now
  CvShutdownWindowMessages();
  caller.join();
  EXPECT_EQ(result, CvWindowThreadRun::kNoQueue);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(CvRunOnWindowThread([&] { ++runs; }, 100), CvWindowThreadRun::kNoQueue);
  ASSERT_TRUE(CvInitWindowMessages());
}

}  // namespace
