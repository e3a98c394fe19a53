// Children and restart of the crashed process, through process file descriptors so that a reused
// process id never hits a stranger.
#include "diag/crashreport/crashed_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// Ends the browser children of a crashed process and starts its program again, with /proc as the
// source of parent, program file and arguments. EndBrowserChildren filters the process list by
// parent and file name before it signals through a descriptor. ReadProcessCommand must run while
// the process still exists, because its result is what RestartAfterEnd later executes from a
// detached waiter.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The command name stands in parentheses and may itself hold spaces or ')', so parsing starts
// after the last one: "42 (a) b) S 7" yields state S and parent 7. An unreadable file gives -1.
pid_t ParentOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close_paren + 1));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

std::string ProgramName(pid_t pid) {
  char target[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return std::string();
  target[n] = 0;
  std::string path(target);
  static const char kDeleted[] = " (deleted)";
  if (path.size() > sizeof(kDeleted) - 1 && path.compare(path.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0)
    path.resize(path.size() - (sizeof(kDeleted) - 1));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void EndBrowserChildren(pid_t parent) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Rejects entries that are not wholly a positive number, such as "self".
    if (end == e->d_name || *end != 0 || pid <= 0) continue;
    if (ParentOf(static_cast<pid_t>(pid)) != parent) continue;
    if (ProgramName(static_cast<pid_t>(pid)) != "AwesomiumProcess.exe") continue;
    int fd = PidfdOpen(static_cast<pid_t>(pid));
    if (fd < 0) continue;
    // Checked again through the descriptor's process: the id may have been reused meanwhile.
    if (ParentOf(static_cast<pid_t>(pid)) == parent) syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    close(fd);
  }
  closedir(d);
}

bool ReadProcessCommand(pid_t pid, std::string* program, std::vector<std::string>* args) {
  char target[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = 0;
  *program = target;
  // Linux appends this to the link once the program file has been unlinked; left in place, the
  // path could not be executed.
  static const char kDeleted[] = " (deleted)";
  if (program->size() > sizeof(kDeleted) - 1 &&
      program->compare(program->size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0)
    program->resize(program->size() - (sizeof(kDeleted) - 1));
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  args->clear();
  size_t at = 0;
  // Arguments are separated by zero bytes and empty ones are kept: "a\0\0b\0" gives "a", "" and
  // "b".
  while (at < all.size()) {
    size_t z = all.find('\0', at);
    if (z == std::string::npos) z = all.size();
    args->push_back(all.substr(at, z - at));
    at = z + 1;
  }
  if (args->empty()) args->push_back(*program);
  return true;
}

// Does nothing when the process can no longer be opened. The argv pointers refer to the strings in
// args, which stay valid in the forked copies.
void RestartAfterEnd(pid_t pid, const std::string& program, const std::vector<std::string>& args, int delay) {
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // Detached from the crashed process's session so that the waiter outlives it.
    setsid();
    // The middle process exits at once, so the waitpid below is short and the real waiter is not a
    // child of the reporter.
    if (fork() != 0) _exit(0);
    pollfd p{pidfd, POLLIN, 0};
    // A process descriptor becomes readable when its process ends; there is no timeout.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
    timespec ts{delay < 0 ? 0 : delay, 0};
    // An interrupted sleep stores the remaining time in ts, so the loop does not start the delay
    // again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pidfd);
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
