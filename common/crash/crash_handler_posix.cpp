// The crash handler: installation, the signal handler, the dump and the start of the reporter.
#include "common/crash/crash_handler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "common/crash/crash_dump_writer.h"
#include "common/crash/crash_internal.h"
#include "common/crash/crash_text.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/handle.h"
#include "common/system/std_thread.h"
#include "common/system/sync.h"
#include "common/text/string_utils.h"

// Prepares paths, buffers and signal actions while the process is healthy, so that the signal
// handler can work without allocating. On a crash the first thread to arrive becomes the owner: it
// has the semaphore released, reads the process, gathers the facts, writes the dump and runs the
// reporter, and falls back to a short text when the dump or the reporter fails. Other crashing
// threads wait until the process ends. The setters leave their values in globals that the handler
// reads.
extern char** environ;

namespace {

constexpr int kPathSize = 260;  // report paths longer than this are refused, never cut
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr int kReporterWaitMs = 60000;
constexpr size_t kMaxEnvironment = 4096;

// Filled at installation, before the signal actions are set, and read by the handler. As a global
// it starts zeroed, and CreateDump takes an empty crash_name to mean that no installation has got
// that far.
struct HandlerState {
  std::atomic<bool> installed{false};
  char dump_folder[kPathSize];
  char crash_name[kPathSize];
  char crash_text_path[kPathSize];
  char reporter_path[PATH_MAX];
  char program_path[PATH_MAX];
  char program_name[256];
  bool full_dump = false;
  pid_t pid = 0;
  uint64_t arg_start = 0;
  long utc_offset = 0;  // seconds east of UTC when installed: the crash text's clock
  struct sigaction previous[kSignalCount];
  CvCrashDumpBuffers buffers;
  const char** environment = nullptr;  // room for the reporter's environment
};

HandlerState g_state;
// 0 means no crash yet. It is not set back, so one crash is reported per process.
std::atomic<int> g_crash_owner{0};  // the thread id that reports the crash

// Settings read by the signal handler.
std::atomic<bool> g_restart{false};
std::atomic<int> g_restart_delay{0};
std::string g_ui_last_call;
std::string g_ui_removed_widget;
std::string g_last_build_light;

// The semaphore hand-over: the signal handler writes a byte; the waiting thread releases the
// semaphore the crashed thread may hold (locks are not for a signal handler) and answers.
int g_semaphore_wake[2] = {-1, -1};
int g_semaphore_done[2] = {-1, -1};
HANDLE g_semaphore = nullptr;
// The start value is neither 0 nor 128, so the semaphore is not released before a wait result has
// been stored.
std::atomic<unsigned long> g_semaphore_result{1000};

// Set for stacks mapped here, so that a stack the thread brought along is not unmapped at its end.
thread_local void* t_alt_stack = nullptr;

size_t Length(const char* s) { return strlen(s); }

// Digits come out lowest first and are then reversed: 305 is gathered as "503". out needs up to 21
// bytes, for 20 digits and the zero.
void FormatUnsigned(char* out, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = 0;
}

// "<folder>/<id>.dmp" with a new random id "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
void MakeDumpId(char* id) {
  unsigned char raw[16];
  // When random bytes are not at hand, time and process id fill in: a pid of 0x1234 makes the id
  // end in "-3412-000034120000". Opening the dump with O_EXCL then refuses an id already in use.
  if (getrandom(raw, sizeof(raw), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(raw))) {
    uint64_t t = static_cast<uint64_t>(time(nullptr));
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<unsigned char>(t >> (i * 8));
    for (int i = 8; i < 16; ++i) raw[i] = static_cast<unsigned char>(g_state.pid >> ((i - 8) % 4 * 8));
  }
  static const char kHex[] = "0123456789abcdef";
  int o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id[o++] = '-';
    id[o++] = kHex[raw[i] >> 4];
    id[o++] = kHex[raw[i] & 15];
  }
  id[o] = 0;
}

void Append(char* dst, size_t size, const char* src) {
  size_t n = strlen(dst);
  while (*src != 0 && n + 1 < size) dst[n++] = *src++;
  dst[n] = 0;
}

// localtime_r may take locks, so the offset stored at installation is added by hand. Time 90000
// with an offset of -7200 gives 82800, which is 23:00. The second modulo keeps a negative sum
// within 0 to 86399.
unsigned SecondsOfDay() {
  long t = static_cast<long>(time(nullptr)) + g_state.utc_offset;
  long day = 86400;
  return static_cast<unsigned>(((t % day) + day) % day);
}

void FillFacts(CvCrashFacts& f, const siginfo_t* info, const ucontext_t* uc, bool stack_overflow) {
  const greg_t* g = uc->uc_mcontext.gregs;
  f.signal = info->si_signo;
  f.si_code = info->si_code;
  f.fault_address = reinterpret_cast<uint64_t>(info->si_addr);
  f.error_code = static_cast<uint64_t>(g[REG_ERR]);
  f.stack_overflow = stack_overflow;
  f.rax = g[REG_RAX], f.rbx = g[REG_RBX], f.rcx = g[REG_RCX], f.rdx = g[REG_RDX], f.rsi = g[REG_RSI];
  f.rdi = g[REG_RDI], f.rbp = g[REG_RBP], f.rsp = g[REG_RSP], f.rip = g[REG_RIP];
  f.r8 = g[REG_R8], f.r9 = g[REG_R9], f.r10 = g[REG_R10], f.r11 = g[REG_R11];
  f.r12 = g[REG_R12], f.r13 = g[REG_R13], f.r14 = g[REG_R14], f.r15 = g[REG_R15];
  f.eflags = static_cast<uint64_t>(g[REG_EFL]);
  f.cs = static_cast<uint16_t>(static_cast<uint64_t>(g[REG_CSGSFS]) & 0xffff);
}

// Without the reporter: the lines that need no symbols, and the crash address as the one frame.
void WriteFallbackText(const CvCrashFacts& facts) {
  int fd = open(g_state.crash_text_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  CvCrashTextWriter w(fd, SecondsOfDay());
  CvWriteCrashTextHead(w, facts, false);
  CvWriteCrashFrameAddress(w, facts.rip);
  CvWriteCrashTextTail(w);
  close(fd);
}

void WakeSemaphoreThread() {
  if (g_semaphore_wake[1] < 0) return;
  char b = 1;
  if (write(g_semaphore_wake[1], &b, 1) != 1) return;
  pollfd p{g_semaphore_done[0], POLLIN, 0};
  // Waits at most 2 seconds per try, so a stuck thread delays the report but does not stop it.
  while (poll(&p, 1, 2000) < 0 && errno == EINTR) {
  }
}

// Starts the reporter and waits for it, at most kReporterWaitMs; true when it ended well.
bool RunReporter(const char* dump_path) {
  if (access(g_state.reporter_path, X_OK) != 0) return false;
  // The secrets go through a pipe because command lines can be read by other processes.
  int secrets[2];
  if (pipe2(secrets, O_CLOEXEC) != 0) return false;
  // The whole table fits the pipe's buffer: written before the start, so nothing blocks here.
  CvCrashWriteSecrets(secrets[1]);
  // With the write end closed before the fork, the reporter meets end of file after the table
  // instead of waiting for more.
  close(secrets[1]);

  static char pid_text[24], fd_text[24], delay_text[24];
  FormatUnsigned(pid_text, static_cast<uint64_t>(g_state.pid));
  FormatUnsigned(fd_text, static_cast<uint64_t>(secrets[0]));
  int delay = g_restart_delay.load();
  FormatUnsigned(delay_text, static_cast<uint64_t>(delay < 0 ? 0 : delay));
  const char* argv[20];
  int a = 0;
  argv[a++] = g_state.reporter_path;
  argv[a++] = "--dump";
  argv[a++] = dump_path;
  argv[a++] = "--folder";
  argv[a++] = g_state.dump_folder;
  argv[a++] = "--crash-text";
  argv[a++] = g_state.crash_text_path;
  argv[a++] = "--pid";
  argv[a++] = pid_text;
  argv[a++] = "--secrets-fd";
  argv[a++] = fd_text;
  if (g_state.full_dump) argv[a++] = "--full";
  if (g_restart.load()) {
    argv[a++] = "--restart";
    argv[a++] = delay_text;
  }
  argv[a] = nullptr;

  // The reporter's environment is ours, without a debug-information server: it must not ask one.
  size_t e = 0;
  // One place is kept for the null at the end, so at most 4095 variables are passed on.
  for (char** p = environ; p != nullptr && *p != nullptr && e + 1 < kMaxEnvironment; ++p) {
    if (strncmp(*p, "DEBUGINFOD_", 11) == 0) continue;
    g_state.environment[e++] = *p;
  }
  g_state.environment[e] = nullptr;

  // _Fork skips the handlers registered with pthread_atfork, which could wait on a lock the
  // crashed thread holds.
  pid_t child = _Fork();
  if (child == 0) {
    // The pipe was made close-on-exec; clearing the flag in the child lets the descriptor survive
    // execve under the number given in the arguments.
    fcntl(secrets[0], F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask passes through execve, and here it still blocks the signal being handled.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(g_state.reporter_path, const_cast<char* const*>(argv), const_cast<char* const*>(g_state.environment));
    // A failed start shows as exit code 127, so the parent returns false and the short text is
    // written.
    _exit(127);
  }
  close(secrets[0]);
  if (child < 0) return false;
  int status = 0;
  // Polls about every 10 ms, some 6000 turns for the 60000 ms; a blocking wait would have no time
  // limit.
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno == ECHILD) {
      // The program ignores SIGCHLD, so the system reaps the reporter itself: its end is seen,
      // its exit code is not.
      if (kill(child, 0) != 0 && errno == ESRCH) return true;
    } else if (r < 0 && errno != EINTR) {
      return false;
    }
    if (waited >= kReporterWaitMs) {
      // Killed and waited for, so that it no longer writes to the crash text when the fallback
      // does.
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// The default action is restored first; otherwise the signal would come back to OnCrashSignal.
void EndBySignal(int sig) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Pending until the handler returns (the signal is blocked while it runs), then the default
  // action ends the process; a fault would also recur on return.
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

// The order matters: the maps must be read before the fault is judged and the segments are chosen,
// and the dump must be closed before the reporter reads it. A failed step leads on to the fallback
// text, not out of the function.
void OnCrashSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const int tid = static_cast<int>(syscall(SYS_gettid));
  int expected = 0;
  // One atomic exchange decides which thread reports. When it fails, expected holds the owner's
  // id, which tells a nested fault from a crash in another thread.
  if (!g_crash_owner.compare_exchange_strong(expected, tid)) {
    if (expected == tid) {
      // A fault inside the handler itself: end at once.
      EndBySignal(sig);
      return;
    }
    // Another thread reports the crash; the process ends when it is done.
    for (;;) pause();
  }
  auto* uc = static_cast<ucontext_t*>(context);
  // Done before the dump and the reporter, which can take a minute, as others may be waiting for
  // the semaphore.
  WakeSemaphoreThread();

  CvCrashDumpBuffers& b = g_state.buffers;
  CvCrashReadProcess(b);
  const uint64_t sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  const uint64_t addr = reinterpret_cast<uint64_t>(info->si_addr);
  // A stack overflow faults just below the stack pointer, on memory that is not readable.
  const CvCrashMapping* at = CvCrashFindMapping(b, addr);
  // addr may lie from 64 KiB below to 256 bytes above the stack pointer: with sp at
  // 0x7ffe10001000, from 0x7ffe0fff1000 to 0x7ffe10001100. Adding to addr instead of subtracting
  // from sp avoids an underflow. A readable mapping at addr rules an overflow out.
  const bool overflow = sig == SIGSEGV && addr + 65536 >= sp && addr <= sp + 256 && (at == nullptr || at->perms[0] != 'r');

  CvCrashFacts facts;
  FillFacts(facts, info, uc, overflow);
  facts.private_bytes = CvCrashPrivateBytes(b.status, b.status_size);
  facts.ui_last_call = g_ui_last_call.data(), facts.ui_last_call_size = g_ui_last_call.size();
  facts.ui_removed_widget = g_ui_removed_widget.data(), facts.ui_removed_widget_size = g_ui_removed_widget.size();
  facts.last_build_light = g_last_build_light.data(), facts.last_build_light_size = g_last_build_light.size();

  char id[40];
  MakeDumpId(id);
  static char dump_path[kPathSize + 64];
  dump_path[0] = 0;
  Append(dump_path, sizeof(dump_path), g_state.dump_folder);
  Append(dump_path, sizeof(dump_path), "/");
  Append(dump_path, sizeof(dump_path), id);
  Append(dump_path, sizeof(dump_path), ".dmp");

  bool reported = false;
  int fd = open(dump_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    CvCrashDumpInput in;
    in.info = info;
    in.context = uc;
    in.pid = g_state.pid;
    in.tid = tid;
    in.full = g_state.full_dump;
    in.arg_start = g_state.arg_start;
    in.time = static_cast<uint64_t>(time(nullptr));
    in.program_name = {g_state.program_name, Length(g_state.program_name)};
    in.program_path = {g_state.program_path, Length(g_state.program_path)};
    in.crash_name = {g_state.crash_name, Length(g_state.crash_name)};
    in.ui_last_call = {facts.ui_last_call, facts.ui_last_call_size};
    in.ui_removed_widget = {facts.ui_removed_widget, facts.ui_removed_widget_size};
    in.last_build_light = {facts.last_build_light, facts.last_build_light_size};
    in.fault.error_code = facts.error_code;
    in.fault.trap_number = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_TRAPNO]);
    in.fault.fault_address = addr;
    in.fault.cs = facts.cs;
    in.fault.stack_overflow = overflow ? 1 : 0;
    in.fault.signal = sig;
    in.fault.si_code = info->si_code;
    in.fault.tid = tid;
    in.fault.pid = g_state.pid;
    bool written = CvWriteCrashDump(fd, in, b);
    close(fd);
    if (written) reported = RunReporter(dump_path);
  }
  // Covers a dump file that could not be made, a failed write, a missing reporter and one that
  // ended badly.
  if (!reported) WriteFallbackText(facts);
  EndBySignal(sig);
  errno = saved_errno;
}

bool InstallActions() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = &OnCrashSignal;
  // SA_ONSTACK lets the handler run when the normal stack is used up, provided the thread has an
  // alternate one.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Other crash signals wait while one is handled; a second fault in the same thread ends it.
  for (int s : kSignals) {
    // The four fault signals stay out of the mask because the kernel ends a process at once for a
    // fault whose signal is blocked, and OnCrashSignal would not see it.
    if (s != SIGSEGV && s != SIGBUS && s != SIGFPE && s != SIGILL) sigaddset(&sa.sa_mask, s);
  }
  for (int i = 0; i < kSignalCount; ++i) {
    if (sigaction(kSignals[i], &sa, &g_state.previous[i]) != 0) return false;
  }
  return true;
}

// Where the argument strings of the main thread begin (field 48 of /proc/self/stat).
uint64_t ArgStart() {
  char buf[4096];
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = strrchr(buf, ')');  // the command name may hold blanks
  if (p == nullptr) return 0;
  // The blank right after ')' raises field from 2 to 3, and the loop ends with p on the first
  // character of field 48. A shorter line leaves p on the zero and gives 0.
  int field = 2;
  for (++p; *p != 0 && field < 48; ++p) {
    if (*p == ' ') ++field;
  }
  return strtoull(p, nullptr, 10);
}

// The + 1 is for the terminating zero: with the slash and a 40-character dump name, the folder may
// have at most 218 characters.
bool Fits(const char* a, const char* b, const char* c) {
  return strlen(a) + strlen(b) + strlen(c) + 1 <= static_cast<size_t>(kPathSize);
}

// Serves one wake-up, then ends. The handle and its result are read after the wake-up, so the
// values last set before the crash count.
void SemaphoreThread() {
  char b;
  ssize_t n;
  while ((n = read(g_semaphore_wake[0], &b, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return;
  HANDLE h = g_semaphore;
  unsigned long result = g_semaphore_result.load();
  if (h != nullptr) {
    if (result == 0 || result == 128) CvReleaseSemaphore(h, 1, nullptr);
    CvCloseSyncObject(h);
  }
  char done = 1;
  if (write(g_semaphore_done[1], &done, 1) < 0) {
  }
}

}  // namespace

// Works in locals until the length and folder checks have passed, then fills g_state, and sets the
// signal actions last because the handler relies on all of it. After CleanupExceptionHandler it
// can be called again with other settings.
bool InitExceptionHandler(const char* name, const char* dump_folder, bool full_dump) {
  if (g_state.installed.load()) return true;
  char program[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = 0;

  char folder[PATH_MAX];
  if (dump_folder != nullptr && dump_folder[0] != 0) {
    CvCopyString(folder, sizeof(folder), dump_folder);
  } else {
    // The folder that holds the program's folder.
    CvCopyString(folder, sizeof(folder), program);
    // "/opt/game/bin/app" becomes "/opt/game/bin" and then "/opt/game". "/app" is empty after one
    // turn and is set to "/" below.
    for (int up = 0; up < 2; ++up) {
      char* slash = strrchr(folder, '/');
      if (slash == nullptr) break;
      *slash = 0;
    }
    if (folder[0] == 0) CvCopyString(folder, sizeof(folder), "/");
  }
  size_t folder_len = strlen(folder);
  while (folder_len > 1 && folder[folder_len - 1] == '/') folder[--folder_len] = 0;

  char crash_name[kPathSize];
  const char* base = name != nullptr && name[0] != 0 ? name : program;
  const char* slash = strrchr(base, '/');
  const char* backslash = strrchr(base, '\\');
  if (backslash != nullptr && (slash == nullptr || backslash > slash)) slash = backslash;
  CvCopyString(crash_name, sizeof(crash_name), slash != nullptr ? slash + 1 : base);
  // A leading dot does not start an extension here, or ".log" would leave an empty name.
  if (char* dot = strrchr(crash_name, '.'); dot != nullptr && dot != crash_name) *dot = 0;
  CvLowerCase(crash_name);

  // A path cut at 260 bytes would name another file: such a folder is refused.
  if (!Fits(folder, "/", "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.dmp") || !Fits(folder, "/", crash_name) ||
      strlen(folder) + strlen(crash_name) + 8 > static_cast<size_t>(kPathSize)) {
    K7Log(K7LOG_ERROR, "Crash handler not installed: the dump folder %s is too long", folder);
    return false;
  }
  if (!CvMakeDir(folder, true)) {
    K7Log(K7LOG_ERROR, "Crash handler not installed: cannot make the dump folder %s", folder);
    return false;
  }
  // Buffers from an earlier installation are used again; CleanupExceptionHandler does not release
  // them.
  if (!g_state.buffers.maps_text && !g_state.buffers.Make()) {
    K7Log(K7LOG_ERROR, "Crash handler not installed: out of memory");
    return false;
  }
  if (g_state.environment == nullptr) {
    void* env = mmap(nullptr, kMaxEnvironment * sizeof(char*), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (env == MAP_FAILED) return false;
    g_state.environment = static_cast<const char**>(env);
  }

  CvCopyString(g_state.dump_folder, sizeof(g_state.dump_folder), folder);
  CvCopyString(g_state.crash_name, sizeof(g_state.crash_name), crash_name);
  g_state.crash_text_path[0] = 0;
  Append(g_state.crash_text_path, sizeof(g_state.crash_text_path), folder);
  Append(g_state.crash_text_path, sizeof(g_state.crash_text_path), "/");
  Append(g_state.crash_text_path, sizeof(g_state.crash_text_path), crash_name);
  Append(g_state.crash_text_path, sizeof(g_state.crash_text_path), ".crash");
  CvCopyString(g_state.program_path, sizeof(g_state.program_path), program);
  const char* program_base = strrchr(program, '/');
  CvCopyString(g_state.program_name, sizeof(g_state.program_name), program_base != nullptr ? program_base + 1 : program);
  g_state.full_dump = full_dump;
  g_state.pid = getpid();
  g_state.arg_start = ArgStart();
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  g_state.utc_offset = local.tm_gmtoff;

  // The reporter is shipped beside this library.
  Dl_info info;
  g_state.reporter_path[0] = 0;
  // dladdr names the file that holds this function, and the reporter's name replaces what follows
  // its last slash.
  if (dladdr(reinterpret_cast<void*>(&InitExceptionHandler), &info) != 0 && info.dli_fname != nullptr) {
    CvCopyString(g_state.reporter_path, sizeof(g_state.reporter_path), info.dli_fname);
    char* s = strrchr(g_state.reporter_path, '/');
    if (s != nullptr) s[1] = 0;
    else g_state.reporter_path[0] = 0;
    Append(g_state.reporter_path, sizeof(g_state.reporter_path), "cvcrashreport");
  }

  if (access(g_state.reporter_path, X_OK) != 0)
    K7Log(K7LOG_WARNING, "Crash reporter %s not found: a crash leaves a short text without symbols", g_state.reporter_path);

  // Comes before the actions are set, so the installing thread has its alternate stack when the
  // first signal can arrive.
  CvCrashGiveThreadAltStack();
  if (!InstallActions()) {
    K7Log(K7LOG_ERROR, "Crash handler not installed: signal actions refused");
    return false;
  }
  g_state.installed.store(true);
  return true;
}

// Puts back the actions found at installation. Alternate stacks stay with their threads until
// CvCrashThreadEnding.
void CleanupExceptionHandler() {
  if (!g_state.installed.load()) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_state.previous[i], nullptr);
  g_state.installed.store(false);
}

bool CvCrashHandlerInstalled() { return g_state.installed.load(); }

// Acts on the calling thread, because sigaltstack does, so each thread has to call it for itself.
// A failure is silent and leaves the thread on its normal stack, where a stack overflow cannot be
// reported.
void CvCrashGiveThreadAltStack() {
  if (t_alt_stack != nullptr) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // the thread has one
  void* p = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return;
  stack_t st;
  st.ss_sp = p;
  st.ss_size = kAltStackSize;
  st.ss_flags = 0;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(p, kAltStackSize);
    return;
  }
  t_alt_stack = p;
}

void CvCrashThreadStarted() {
  if (CvCrashHandlerInstalled()) CvCrashGiveThreadAltStack();
}

void CvCrashThreadEnding() {
  if (t_alt_stack == nullptr) return;
  stack_t st;
  memset(&st, 0, sizeof(st));
  st.ss_flags = SS_DISABLE;
  // The stack is unmapped after the kernel has let go of it. If disabling fails it stays mapped,
  // since a later signal could still use it.
  if (sigaltstack(&st, nullptr) == 0) munmap(t_alt_stack, kAltStackSize);
  t_alt_stack = nullptr;
}

void SetAutomaticRestartAfterCrash(bool on, int delay) {
  g_restart_delay.store(delay);
  g_restart.store(on);
}

void SetSemaphoreHandle(HANDLE semaphore) {
  static std::once_flag started;
  // Pipes and thread are made on the first call; later calls just replace the handle, and a null
  // handle leaves the thread nothing to release or close.
  std::call_once(started, [] {
    if (pipe2(g_semaphore_wake, O_CLOEXEC) != 0 || pipe2(g_semaphore_done, O_CLOEXEC) != 0) return;
    CvThread(SemaphoreThread).detach();
  });
  g_semaphore = semaphore;
}

void SetSemaphoreWaitResult(unsigned long result) { g_semaphore_result.store(result); }

void SetUIScriptLastCallMethodLog(const std::string& text) { g_ui_last_call = text; }
void SetUIRemovedLastWidgetLog(const std::string& text) { g_ui_removed_widget = text; }
void SetLastBuildLightLog(const std::string& text) { g_last_build_light = text; }

// Leaves a request for another process and returns without waiting for an answer. The block is not
// unlinked here, so it outlives this call.
bool CreateDump(bool full) {
  // The request block is named by the crash name (the program's base name before installation).
  char name[kPathSize + 1] = "/";
  if (g_state.crash_name[0] != 0) {
    Append(name, sizeof(name), g_state.crash_name);
  } else {
    char program[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
    program[n > 0 ? n : 0] = 0;
    const char* base = strrchr(program, '/');
    Append(name, sizeof(name), base != nullptr ? base + 1 : program);
    CvLowerCase(name);
  }
  int fd = shm_open(name, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (ftruncate(fd, 3) != 0) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, 3, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  auto* block = static_cast<volatile unsigned char*>(p);
  block[1] = full ? 1 : 0;
  block[2] = 0;
  // Keeps the stores to bytes 1 and 2 from moving behind the store to byte 0, which announces the
  // request.
  std::atomic_thread_fence(std::memory_order_release);
  block[0] = 1;  // the request is pending once the other bytes are in place
  munmap(p, 3);
  return true;
}
