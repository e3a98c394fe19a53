// Processes: the current process, starts through posix_spawn with an argument vector, the shell
// stand-in and the self-restart.
#include "common/system/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/handle_object.h"
#include "common/system/process_target.h"
#include "common/system/std_thread.h"

extern char** environ;

namespace {

struct ProcessObject : CvWaitable {
  ProcessObject() : CvWaitable(CvHandleKind::kProcess) {}
  bool IsReady(unsigned) const override { return ended; }
  pid_t pid = 0;
  bool ended = false;
  int exit_code = 0;
  // Held while the id is acted on (CvWithProcessId) and while the child is reaped; after that the
  // id is no longer the child's.
  std::mutex pid_lock;
  bool reaped = false;
  CvChildPriorityClass priority_class;  // guarded by pid_lock
};

// Every started child is reaped by a thread of its own, which then signals the handle; so no
// child stays a zombie, whether its handle is kept or closed at once. It first waits for the end
// without reaping, so the id stays the child's until no one acts on it any more.
void Reap(ProcessObject* p) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  pid_t r;
  {
    std::lock_guard<std::mutex> hold(p->pid_lock);
    do {
      r = waitpid(p->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    p->reaped = true;
  }
  int code = 255;
  if (r == p->pid) {
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
  }
  {
    std::lock_guard<std::mutex> lock(CvSyncLock());
    p->exit_code = code;
    p->ended = true;
    CvSyncNotify(p);
  }
  p->Release();
}

ProcessObject* Spawn(const char* path, const std::vector<std::string>& args, const char* working_dir, bool search_path,
                     const int* fds = nullptr, int fd_count = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (working_dir != nullptr && working_dir[0] != 0) posix_spawn_file_actions_addchdir_np(&actions, working_dir);
  // Given descriptors: each source is first copied above the target range (so no target overwrites
  // a source still to be copied), then dup2'd into place; everything from fd_count up is closed.
  std::vector<int> sources;
  if (fd_count >= 0) {
    for (int i = 0; i < fd_count; ++i) {
      int src = fds[i] >= 0 ? fcntl(fds[i], F_DUPFD_CLOEXEC, fd_count + 3) : open("/dev/null", O_RDWR | O_CLOEXEC);
      if (src >= 0 && src < fd_count) {
        int moved = fcntl(src, F_DUPFD_CLOEXEC, fd_count + 3);
        close(src);
        src = moved;
      }
      if (src < 0) {
        for (int s : sources) close(s);
        posix_spawn_file_actions_destroy(&actions);
        return nullptr;
      }
      sources.push_back(src);
      posix_spawn_file_actions_adddup2(&actions, src, i);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, fd_count);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default signal mask and dispositions, not this process's.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = search_path ? posix_spawnp(&pid, path, &actions, &attr, argv.data(), environ)
                       : posix_spawn(&pid, path, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int src : sources) close(src);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  auto* p = new ProcessObject();
  p->pid = pid;
  p->AddRef();  // the reaper's reference
  CvThread(Reap, p).detach();
  return p;
}

// Splits a parameter text into words: blanks separate, double quotes group (the quotes are
// dropped); nothing else is interpreted.
std::vector<std::string> SplitWords(const char* text) {
  std::vector<std::string> words;
  if (text == nullptr) return words;
  std::string word;
  bool in_word = false, quoted = false;
  for (const char* p = text; *p != 0; ++p) {
    char c = *p;
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

bool IsHttpUrl(const char* s) { return strncmp(s, "http://", 7) == 0 || strncmp(s, "https://", 8) == 0; }

// The program's file as it was when the library was loaded. A self-update may replace the running
// file afterwards (the kernel's link then reads "<path> (deleted)") or rename it away; the restart
// is meant for the program now at the original path, as the system this stands in for starts the
// path the program was loaded from.
char g_program_path[4096];

__attribute__((constructor)) void RememberProgramPath() {
  ssize_t n = readlink("/proc/self/exe", g_program_path, sizeof(g_program_path) - 1);
  g_program_path[n > 0 ? n : 0] = 0;
}

// The running program's argument vector (from the kernel's copy).
std::vector<std::string> OwnArguments() {
  std::vector<std::string> args;
  FILE* f = fopen("/proc/self/cmdline", "rbe");
  if (f == nullptr) return args;
  std::string cur;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (c == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  fclose(f);
  return args;
}

}  // namespace

unsigned CvGetCurrentProcessId() { return static_cast<unsigned>(getpid()); }
HANDLE CvGetCurrentProcess() { return CV_PSEUDO_PROCESS; }

HANDLE CvStartProcess(const char* path, const char* const* argv, const char* working_dir) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::vector<std::string> args;
  if (argv == nullptr) {
    args.push_back(path);
  } else {
    for (const char* const* a = argv; *a != nullptr; ++a) args.push_back(*a);
    if (args.empty()) args.push_back(path);
  }
  ProcessObject* p = Spawn(path, args, working_dir, false);
  return p != nullptr ? CvToHandle(p) : nullptr;
}

HANDLE CvStartProcessWithFds(const char* path, const char* const* argv, const char* working_dir, const int* fds,
                             int count) {
  if (path == nullptr || path[0] == 0 || count < 0 || (count > 0 && fds == nullptr)) {
    errno = EINVAL;
    return nullptr;
  }
  std::vector<std::string> args;
  if (argv != nullptr) {
    for (const char* const* a = argv; *a != nullptr; ++a) args.push_back(*a);
  }
  if (args.empty()) args.push_back(path);
  ProcessObject* p = Spawn(path, args, working_dir, false, fds, count);
  return p != nullptr ? CvToHandle(p) : nullptr;
}

bool CvGetExitCodeProcess(HANDLE process, int* code) {
  auto* p = CvHandleAs<ProcessObject>(process, CvHandleKind::kProcess);
  if (p == nullptr) {
    errno = EBADF;
    return false;
  }
  std::lock_guard<std::mutex> lock(CvSyncLock());
  if (!p->ended) return false;
  if (code != nullptr) *code = p->exit_code;
  return true;
}

bool CvWithChildProcess(HANDLE process, const std::function<bool(pid_t, CvChildPriorityClass&)>& action) {
  auto* p = CvHandleAs<ProcessObject>(process, CvHandleKind::kProcess);
  if (p == nullptr) {
    errno = EBADF;
    return false;
  }
  std::lock_guard<std::mutex> hold(p->pid_lock);
  if (p->reaped) {
    errno = ESRCH;
    return false;
  }
  return action(p->pid, p->priority_class);
}

bool CvWithProcessId(HANDLE process, const std::function<bool(pid_t)>& action) {
  if (process == CV_PSEUDO_PROCESS) return action(getpid());
  return CvWithChildProcess(process, [&](pid_t pid, CvChildPriorityClass&) { return action(pid); });
}

unsigned CvGetProcessId(HANDLE process) {
  if (process == CV_PSEUDO_PROCESS) return CvGetCurrentProcessId();
  auto* p = CvHandleAs<ProcessObject>(process, CvHandleKind::kProcess);
  return p != nullptr ? static_cast<unsigned>(p->pid) : 0;
}

int CvShellExecute(HWND, const char* verb, const char* file, const char* parameters, const char*, int) {
  if (file == nullptr || file[0] == 0) {
    errno = EINVAL;
    return 0;
  }
  std::vector<std::string> args;
  ProcessObject* p = nullptr;
  bool elevate = verb != nullptr && strcmp(verb, "runas") == 0;
  if (IsHttpUrl(file)) {
    // Web addresses go to the desktop's browser; only http(s) is handed on.
    args = {"xdg-open", file};
    p = Spawn("xdg-open", args, nullptr, true);
  } else if (elevate) {
    args = {"pkexec", file};
    for (std::string& w : SplitWords(parameters)) args.push_back(w);
    p = Spawn("pkexec", args, nullptr, true);
  } else {
    struct stat st;
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode) || access(file, X_OK) != 0) {
      if (errno == 0) errno = EACCES;
      return 0;
    }
    args.push_back(file);
    for (std::string& w : SplitWords(parameters)) args.push_back(w);
    p = Spawn(file, args, nullptr, false);
  }
  if (p == nullptr) return 0;
  p->Release();  // the handle is not kept; the reaper holds its own reference
  return 1;
}

namespace {

// Starts the program now at the path it was loaded from with args (args[0] first) after delay
// seconds; with terminate this process then ends with 0.
void RestartSelf(std::vector<std::string> args, const char* exe, int delay, bool terminate) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The new copy waits in a child of its own and then replaces itself with the program: between
  // fork and exec only async-signal-safe calls run. It is detached from this process's session so
  // that it survives the end of this one.
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(0);
    timespec ts{delay, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    execv(exe, argv.data());
    _exit(127);
  }
  if (pid > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (terminate) CvTerminateCurrentProcess(0);
}

bool ProgramPath(char* exe, size_t size) {
  if (g_program_path[0] != 0) {
    memcpy(exe, g_program_path, size < sizeof(g_program_path) ? size : sizeof(g_program_path));
    exe[size - 1] = 0;
    return true;
  }
  ssize_t n = readlink("/proc/self/exe", exe, size - 1);
  if (n <= 0) return false;
  exe[n] = 0;
  return true;
}

}  // namespace

void CvStartSelfProcess(const char* arguments, int delay, bool terminate) {
  if (delay < 0) delay = 0;
  char exe[4096];
  if (!ProgramPath(exe, sizeof(exe))) return;
  std::vector<std::string> args;
  if (arguments == nullptr) {
    args = OwnArguments();
    if (args.empty()) args.push_back(exe);
  } else {
    std::vector<std::string> own = OwnArguments();
    args.push_back(own.empty() ? std::string(exe) : own[0]);
    for (std::string& w : SplitWords(arguments)) args.push_back(w);
  }
  RestartSelf(std::move(args), exe, delay, terminate);
}

void CvStartSelfProcessArgv(const char* const* arguments, int delay, bool terminate) {
  if (delay < 0) delay = 0;
  char exe[4096];
  if (!ProgramPath(exe, sizeof(exe))) return;
  std::vector<std::string> own = OwnArguments();
  std::vector<std::string> args{own.empty() ? std::string(exe) : own[0]};
  for (const char* const* a = arguments; a != nullptr && *a != nullptr; ++a) args.push_back(*a);
  RestartSelf(std::move(args), exe, delay, terminate);
}

void CvTerminateCurrentProcess(int code) {
  K7LogFlushToFile();
  fflush(nullptr);
  _exit(code & 0xFF);
}
