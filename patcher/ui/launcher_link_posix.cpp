// The launcher link over a Unix stream socket; a reader thread turns incoming frames into
// WM_COPYDATA messages.
#include "patcher/ui/launcher_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/system/std_thread.h"
#include "patcher/ui/client_start.h"
#include "platform/system/folders.h"
#include "platform/ui/window_messages.h"

namespace {

// Keeps at most one current launcher connection, its descriptor in g_fd under g_lock.
// LauncherConnect opens the socket and gives it to a detached ReadFrames thread, which posts each
// frame to the window's queue and is the one to close the descriptor. LauncherSend writes frames
// of the same layout from its caller's thread. Forget and LauncherDisconnect only shut the socket
// down, which ends the reader's recv and so leads it to the close.
std::mutex g_lock;
int g_fd = -1;
uint64_t g_generation = 0;

// One recv may bring only part of the bytes, so the loop runs until size are in. An end of stream
// fails even midway.
bool ReadAll(int fd, void* out, size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Forget(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_fd == fd) {
    shutdown(fd, SHUT_RDWR);
    g_fd = -1;
  }
}

// Frames from the launcher, each handed to the window as WM_COPYDATA; ends with the connection.
void ReadFrames(int fd) {
  constexpr uint32_t kMaxFrame = 64 * 1024;
  for (;;) {
    uint32_t head[2];
    // The size is checked before anything is allocated: 65536 passes, 65537 ends the connection.
    if (!ReadAll(fd, head, sizeof head) || head[1] > kMaxFrame) break;
    std::vector<char> data(head[1]);
    if (head[1] > 0 && !ReadAll(fd, data.data(), data.size())) break;
    CvPostCopyData(head[0], data.data(), head[1]);
  }
  // Forgotten before the close: afterwards the system may give the same number to a new
  // connection, which Forget would then drop.
  Forget(fd);
  close(fd);
}

}  // namespace

bool LauncherConnected() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_fd >= 0;
}

bool LauncherConnect(bool* newly) {
  if (newly != nullptr) *newly = false;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_fd >= 0) return true;
  char folder[4096];
  if (!CvGetFolder(CV_FOLDER_RUNTIME, folder, sizeof folder, true)) return false;
  std::string path = std::string(folder) + "/" + kLauncherWindowTitle;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, since its terminator is copied with it.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  ucred peer = {};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
    K7Log(K7LOG_ERROR, "launcher socket belongs to another user; not used");
    close(fd);
    return false;
  }
  g_fd = fd;
  ++g_generation;
  CvThread(ReadFrames, fd).detach();
  if (newly != nullptr) *newly = true;
  return true;
}

bool LauncherSend(uint32_t data_value, const void* bytes, uint32_t size) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    fd = g_fd;
  }
  if (fd < 0) return false;
  std::vector<char> frame(8);
  memcpy(frame.data(), &data_value, 4);
  memcpy(frame.data() + 4, &size, 4);
  const char* body = static_cast<const char*>(bytes);
  if (body != nullptr) frame.insert(frame.end(), body, body + size);
  size_t sent = 0;
  while (sent < frame.size()) {
    // With MSG_NOSIGNAL a launcher that has gone gives an error here instead of a SIGPIPE that
    // would end the patcher.
    ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Forget(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

void LauncherDisconnect() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_fd >= 0) shutdown(g_fd, SHUT_RDWR);
  g_fd = -1;
}
