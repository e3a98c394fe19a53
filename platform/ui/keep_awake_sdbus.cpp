// The keep-awake inhibitor over sd-bus: logind hands back a file descriptor whose lifetime is the
// inhibitor's, so it is kept open for the rest of the process.
#include "platform/ui/keep_awake.h"

#include <systemd/sd-bus.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "common/log/log.h"

namespace {

std::mutex g_lock;
int g_fd = -1;
bool g_failed = false;

}  // namespace

bool CvKeepSystemAwake() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_fd >= 0) return true;
  if (g_failed) return false;
  sd_bus* bus = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int rc = sd_bus_open_system(&bus);
  if (rc >= 0) {
    rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "Inhibit", &error, &reply, "ssss", "idle", "Lumenfield Patcher", "patching", "block");
  }
  if (rc >= 0) {
    int fd = -1;
    rc = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the message; ours is a copy that outlives it.
    if (rc >= 0) g_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (g_fd < 0 && rc >= 0) rc = -1;
  }
  if (rc < 0) {
    g_failed = true;
    K7Log(K7LOG_WARNING, "keep-awake: no idle inhibitor (%s); the machine may sleep while patching",
          error.message != nullptr ? error.message : "no system bus");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return g_fd >= 0;
}

bool CvSystemKeptAwake() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_fd >= 0;
}
