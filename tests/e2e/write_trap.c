/* write_trap: a test-only LD_PRELOAD library that sees every change a program makes to the files
 * below one folder, records it, and can end the program with SIGKILL (or ask it to close) just
 * before one chosen change. The end-to-end tests (tests/e2e/e2e_test.py, through the demo's
 * driver) use it to kill or close the patcher at an exact write or rename of a patch run, with no
 * hook in the patcher itself.
 *
 * It stands between the program and the C library's calls that change files: write, pwrite,
 * writev, pwritev (and their 64-bit and v2 forms), copy_file_range, fwrite, fclose of a stream
 * open for writing, fallocate, posix_fallocate, ftruncate, truncate, fsync, fdatasync,
 * sync_file_range, rename, renameat, renameat2, unlink, unlinkat, remove, rmdir, mkdir, mkdirat,
 * and an open, openat, openat2 (through syscall()), creat or fopen that creates or empties a file.
 * A descriptor's path comes from /proc/self/fd; a relative path is taken from the working folder
 * or from the folder descriptor it is given with. Writes inside the C library itself (the flush of
 * a stdio buffer, for one), writes through a memory map and other raw syscall() calls are not seen.
 *
 * It does nothing at all unless its environment says so, and then only in the program named there
 * (the patcher's browser and game client inherit the environment; the variables are taken out of
 * the environment once read, so programs the patcher starts never load it armed):
 *
 *   WRITE_TRAP_PROGRAM  the file name of the program to watch (as /proc/self/exe names it)
 *   WRITE_TRAP_ROOT     the folder whose changes count (absolute); paths are logged relative to it
 *   WRITE_TRAP_LOG      a file that gets one line per change once it is made:
 *                       "op<TAB>path<TAB>detail", with "<TAB>failed ERRNO" added when the call
 *                       failed; the change the program is killed before is logged (before it is
 *                       made, and never made) as "KILL<TAB>op<TAB>path<TAB>detail"
 *   WRITE_TRAP_KILL     "OP:N:PATTERN": SIGKILL just before the N-th change whose op is OP (or any
 *                       op for "*") and whose path matches the fnmatch PATTERN ('*' crosses '/');
 *                       changes are counted as they start, failed ones too
 *   WRITE_TRAP_CLOSE    "OP:N:PATTERN": just before that change (counted as for WRITE_TRAP_KILL, on
 *                       a count of its own) the program is asked to close with SIGTERM, as a window's
 *                       close asks it, and the change is logged first as "CLOSE<TAB>op<TAB>path..."
 *   WRITE_TRAP_HOLD     "1", with WRITE_TRAP_CLOSE: the thread that reached the close point waits
 *                       there, its change not yet made, until every other thread of the program,
 *                       but those named as it is (the threads it works with), waits with no time
 *                       limit: the program can then go on only through this thread, so its
 *                       shut-down has come to wait for it. However slow the shut-down, the close
 *                       finds that thread's work unfinished. The hold's end is logged as
 *                       "HELD<TAB><TAB>" once it ends; a hold that does not end is given up after a
 *                       minute, logged as "HOLD GIVEN UP", so that a test fails on it, not hangs.
 *
 * The ops as logged: create, trunc (an open that empties a file), write, pwrite, copy, fwrite,
 * fclose, fallocate, truncate, fsync, fdatasync, rename (path: the target; detail: "from SOURCE"),
 * unlink, rmdir, mkdir. Details: "OFFSET+LENGTH" for writes, "OFFSET+LENGTH from SIZE" for an
 * allocation and "LENGTH from SIZE" for a truncation (SIZE: the file's length before).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define TRAP_PATH 1024

static int g_armed;
static char g_root[TRAP_PATH];
static size_t g_rootLength;
static int g_log = -1;
static char g_killOp[32];
static char g_killPattern[TRAP_PATH];
static long g_killAt;
static long g_matches;
static char g_closeOp[32];
static char g_closePattern[TRAP_PATH];
static long g_closeAt;
static long g_closeMatches;
static int g_hold;
static long (*g_realSyscall)(long, ...);

/* ---- set-up ------------------------------------------------------------------------------- */

static const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static void Copy(char* to, size_t size, const char* from) {
  size_t n = strlen(from);
  if (n >= size) n = size - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

/* "OP:N:PATTERN" into its parts; 0 when it is not so. */
static int ParseSpec(const char* spec, char* op, size_t opSize, long* count, char* pattern, size_t patternSize) {
  const char* colon = strchr(spec, ':');
  const char* second = colon != NULL ? strchr(colon + 1, ':') : NULL;
  if (second == NULL || (size_t)(colon - spec) >= opSize) return 0;
  memcpy(op, spec, (size_t)(colon - spec));
  op[colon - spec] = 0;
  *count = strtol(colon + 1, NULL, 10);
  Copy(pattern, patternSize, second + 1);
  return 1;
}

static void BadSpec(const char* what) {
  char text[128];
  int n = snprintf(text, sizeof text, "write_trap: %s is not in its form\n", what);
  if (n > 0 && write(2, text, (size_t)n) < 0) _exit(121);
  _exit(121);
}

__attribute__((constructor)) static void TrapArm(void) {
  const char* program = getenv("WRITE_TRAP_PROGRAM");
  const char* root = getenv("WRITE_TRAP_ROOT");
  if (program == NULL || root == NULL || root[0] != '/') return;
  char exe[TRAP_PATH];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  if (strcmp(BaseName(exe), program) != 0) return;
  Copy(g_root, sizeof g_root, root);
  g_rootLength = strlen(g_root);
  while (g_rootLength > 1 && g_root[g_rootLength - 1] == '/') g_root[--g_rootLength] = 0;
  g_realSyscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  const char* log = getenv("WRITE_TRAP_LOG");
  if (log != NULL && log[0] != 0) {
    g_log = (int)g_realSyscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const char* kill = getenv("WRITE_TRAP_KILL");
  if (kill != NULL && kill[0] != 0 &&
      !ParseSpec(kill, g_killOp, sizeof g_killOp, &g_killAt, g_killPattern, sizeof g_killPattern)) {
    BadSpec("WRITE_TRAP_KILL");
  }
  const char* close = getenv("WRITE_TRAP_CLOSE");
  if (close != NULL && close[0] != 0 &&
      !ParseSpec(close, g_closeOp, sizeof g_closeOp, &g_closeAt, g_closePattern, sizeof g_closePattern)) {
    BadSpec("WRITE_TRAP_CLOSE");
  }
  const char* hold = getenv("WRITE_TRAP_HOLD");
  g_hold = hold != NULL && strcmp(hold, "1") == 0;
  g_armed = 1;
  /* What this program starts (its browser, the game client) runs untouched. */
  unsetenv("LD_PRELOAD");
  unsetenv("WRITE_TRAP_PROGRAM");
  unsetenv("WRITE_TRAP_ROOT");
  unsetenv("WRITE_TRAP_LOG");
  unsetenv("WRITE_TRAP_KILL");
  unsetenv("WRITE_TRAP_CLOSE");
  unsetenv("WRITE_TRAP_HOLD");
}

/* ---- paths -------------------------------------------------------------------------------- */

/* Folds "." and ".." parts and repeated slashes of an absolute path, in place. */
static void Fold(char* path) {
  char out[TRAP_PATH];
  size_t o = 0;
  const char* p = path;
  while (*p != 0) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != 0 && *end != '/') ++end;
    size_t n = (size_t)(end - p);
    if (n == 0) break;
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (o > 0 && out[o - 1] != '/') --o;
      if (o > 0) --o;
    } else if (o + 1 + n < sizeof out) {
      out[o++] = '/';
      memcpy(out + o, p, n);
      o += n;
    }
    p = end;
  }
  if (o == 0) out[o++] = '/';
  out[o] = 0;
  memcpy(path, out, o + 1);
}

static int FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  return out[0] == '/';
}

static int AtPath(int dirfd, const char* name, char* out, size_t size) {
  if (name == NULL) return 0;
  if (name[0] == '/') {
    Copy(out, size, name);
  } else {
    char base[TRAP_PATH];
    if (dirfd == AT_FDCWD) {
      if (getcwd(base, sizeof base) == NULL) return 0;
    } else if (!FdPath(dirfd, base, sizeof base)) {
      return 0;
    }
    if (snprintf(out, size, "%s/%s", base, name) >= (int)size) return 0;
  }
  Fold(out);
  /* A path through a link to a folder (the patcher's working folder is one, to the install) is
   * named as /proc names the file: its folder resolved, its last part kept as it is. */
  char* slash = strrchr(out, '/');
  if (slash != NULL && slash != out) {
    char folder[PATH_MAX], resolved[PATH_MAX];
    size_t n = (size_t)(slash - out);
    if (n < sizeof folder) {
      memcpy(folder, out, n);
      folder[n] = 0;
      int saved = errno;
      if (realpath(folder, resolved) != NULL && strcmp(resolved, folder) != 0) {
        char joined[TRAP_PATH];
        if (snprintf(joined, sizeof joined, "%s%s", resolved, slash) < (int)sizeof joined) Copy(out, size, joined);
      }
      errno = saved;
    }
  }
  return 1;
}

/* The path relative to the root, or NULL when it lies outside. */
static const char* Below(const char* path) {
  if (strncmp(path, g_root, g_rootLength) != 0) return NULL;
  if (path[g_rootLength] == 0) return ".";
  if (path[g_rootLength] != '/') return NULL;
  return path + g_rootLength + 1;
}

/* ---- changes ------------------------------------------------------------------------------ */

/* One change below the root: seen (and maybe killed at) before it is made, logged once it is made
 * with its result, so that a change that failed, and so changed nothing, can be told apart. */
typedef struct {
  int live;
  const char* op;
  char rel[TRAP_PATH];
  char detail[TRAP_PATH + 64];
} Change;

static void LogLine(const char* prefix, const Change* c, const char* result) {
  if (g_log < 0) return;
  char line[3 * TRAP_PATH];
  int n = snprintf(line, sizeof line, "%s%s\t%s\t%s%s\n", prefix, c->op, c->rel, c->detail, result);
  if (n <= 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  g_realSyscall(SYS_write, g_log, line, (size_t)n);
}

static int Matches(const char* specOp, const char* specPattern, const char* op, const char* rel) {
  return (strcmp(specOp, "*") == 0 || strcmp(specOp, op) == 0) && fnmatch(specPattern, rel, 0) == 0;
}

/* Reads a small /proc file whole; 0 when it cannot. */
static int ReadSmall(const char* path, char* out, size_t size) {
  int fd = (int)g_realSyscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long n = g_realSyscall(SYS_read, fd, out, size - 1);
  g_realSyscall(SYS_close, fd);
  if (n <= 0) return 0;
  out[n] = 0;
  return 1;
}

/* True when the thread sleeps in a call that has no time limit: a wait that only another thread
 * (or process, or the other end of a pipe) can end. */
static int WaitsWithoutLimit(const char* task) {
  char path[320], text[512];
  snprintf(path, sizeof path, "%s/stat", task);
  if (!ReadSmall(path, text, sizeof text)) return 1; /* gone: it waits for nothing */
  const char* close = strrchr(text, ')');
  if (close == NULL || close[1] != ' ' || close[2] != 'S') return 0;
  snprintf(path, sizeof path, "%s/syscall", task);
  if (!ReadSmall(path, text, sizeof text)) return 0;
  unsigned long long a[7] = {0};
  long nr = -1;
  if (sscanf(text, "%ld %llx %llx %llx %llx %llx %llx", &nr, &a[1], &a[2], &a[3], &a[4], &a[5], &a[6]) < 1) return 0;
  const unsigned long long never = ~0ull;
  switch (nr) {
    case SYS_futex: {
      int command = (int)(a[2] & 0x7f);
      return (command == 0 || command == 9) && a[4] == 0; /* FUTEX_WAIT(_BITSET) with no timeout */
    }
    case SYS_read: case SYS_readv: case SYS_recvfrom: case SYS_recvmsg: case SYS_wait4: case SYS_waitid:
    case SYS_pause: case SYS_rt_sigsuspend: case SYS_accept: case SYS_accept4:
      return 1;
    case SYS_poll: return (int)a[3] < 0;
    case SYS_ppoll: return a[3] == 0;
    case SYS_epoll_wait: case SYS_epoll_pwait: return (int)a[4] < 0 || a[4] == never;
    case SYS_select: case SYS_pselect6: return a[5] == 0;
    default: return 0;
  }
}

/* True when every thread of the program but the caller and those named as it waits with no time
 * limit. */
static int OthersWait(pid_t self) {
  char own[64], path[320];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", (int)self);
  if (!ReadSmall(path, own, sizeof own)) return 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 0;
  int all = 1;
  struct dirent* e;
  while (all && (e = readdir(tasks)) != NULL) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == (int)self) continue;
    char task[288], name[64];
    snprintf(task, sizeof task, "/proc/self/task/%s", e->d_name);
    snprintf(path, sizeof path, "%s/comm", task);
    if (ReadSmall(path, name, sizeof name) && strcmp(name, own) == 0) continue;
    all = WaitsWithoutLimit(task);
  }
  closedir(tasks);
  return all;
}

/* The thread at the close point waits until the rest of the program waits for it. A thread can
 * sleep with no limit for a moment on a lock that another holds: the state must be seen twice in
 * a row, with a pause between, before the hold ends. */
static void Hold(void) {
  pid_t self = (pid_t)g_realSyscall(SYS_gettid);
  struct timespec step = {0, 5000000};
  int seen = 0;
  for (long polls = 0; seen < 2; ++polls) {
    if (polls == 12000) {
      Change note = {1, "HOLD GIVEN UP", "", ""};
      LogLine("", &note, "");
      return;
    }
    nanosleep(&step, NULL);
    seen = OthersWait(self) ? seen + 1 : 0;
  }
  Change note = {1, "HELD", "", ""};
  LogLine("", &note, "");
}

static void Begin(Change* c, const char* op, const char* path, const char* detail) {
  const char* rel = Below(path);
  if (rel == NULL) return;
  c->live = 1;
  c->op = op;
  Copy(c->rel, sizeof c->rel, rel);
  Copy(c->detail, sizeof c->detail, detail != NULL ? detail : "");
  if (g_killAt > 0 && Matches(g_killOp, g_killPattern, op, rel) &&
      __atomic_add_fetch(&g_matches, 1, __ATOMIC_SEQ_CST) == g_killAt) {
    LogLine("KILL\t", c, "");
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  if (g_closeAt > 0 && Matches(g_closeOp, g_closePattern, op, rel) &&
      __atomic_add_fetch(&g_closeMatches, 1, __ATOMIC_SEQ_CST) == g_closeAt) {
    LogLine("CLOSE\t", c, "");
    kill(getpid(), SIGTERM);
    if (g_hold) Hold();
  }
}

/* Logs a change once made; failed is true when the call reported an error. */
static void Finish(const Change* c, int failed) {
  if (!c->live) return;
  int saved = errno;
  char result[32] = "";
  if (failed) snprintf(result, sizeof result, "\tfailed %d", saved);
  LogLine("", c, result);
  errno = saved;
}

static long long SizeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
}

static void FdChange(Change* c, const char* op, int fd, int directories, const char* detail) {
  c->live = 0;
  if (!g_armed) return;
  int saved = errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (directories && S_ISDIR(st.st_mode)))) {
    char path[TRAP_PATH];
    if (FdPath(fd, path, sizeof path)) Begin(c, op, path, detail);
  }
  errno = saved;
}

static void PathChange(Change* c, const char* op, int dirfd, const char* name, const char* detail) {
  c->live = 0;
  if (!g_armed) return;
  int saved = errno;
  char path[TRAP_PATH];
  if (AtPath(dirfd, name, path, sizeof path)) Begin(c, op, path, detail);
  errno = saved;
}

static void WriteChange(Change* c, const char* op, int fd, long long offset, long long length) {
  c->live = 0;
  if (!g_armed) return;
  char detail[64];
  snprintf(detail, sizeof detail, "%lld+%lld", offset, length);
  FdChange(c, op, fd, 0, detail);
}

/* A change of a file's length: the new length and the one it had. */
static void LengthChange(Change* c, const char* op, int fd, long long offset, long long length) {
  c->live = 0;
  if (!g_armed) return;
  char detail[96];
  if (offset < 0) snprintf(detail, sizeof detail, "%lld from %lld", length, SizeOf(fd));
  else snprintf(detail, sizeof detail, "%lld+%lld from %lld", offset, length, SizeOf(fd));
  FdChange(c, op, fd, 0, detail);
}

static long long Here(int fd) {
  if (!g_armed) return -1;
  int saved = errno;
  long long at = (long long)lseek(fd, 0, SEEK_CUR);
  errno = saved;
  return at;
}

static long long Sum(const struct iovec* iov, int count) {
  long long total = 0;
  for (int i = 0; iov != NULL && i < count; ++i) total += (long long)iov[i].iov_len;
  return total;
}

/* An open that creates a file or empties one. */
static void OpenChange(Change* c, int dirfd, const char* name, int flags) {
  c->live = 0;
  if (!g_armed || (flags & (O_CREAT | O_TRUNC)) == 0) return;
  int saved = errno;
  char path[TRAP_PATH];
  if (AtPath(dirfd, name, path, sizeof path)) {
    struct stat st;
    int exists = stat(path, &st) == 0;
    if (!exists && (flags & O_CREAT) != 0) {
      Begin(c, "create", path, NULL);
    } else if (exists && S_ISREG(st.st_mode) && (flags & O_TRUNC) != 0 && st.st_size > 0) {
      char detail[64];
      snprintf(detail, sizeof detail, "0 from %lld", (long long)st.st_size);
      Begin(c, "trunc", path, detail);
    }
  }
  errno = saved;
}

static int ModeFlags(const char* mode) {
  if (mode == NULL) return 0;
  if (mode[0] == 'w') return O_CREAT | O_TRUNC;
  if (mode[0] == 'a') return O_CREAT;
  return 0;
}

static int StreamWrites(FILE* stream) {
  if (!g_armed || stream == NULL) return 0;
  int fd = fileno(stream);
  int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

#define REAL(name) \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

/* A wrapper: the change seen, the real call made, the change logged with its result. */
#define PASS(call, failedWhen) \
  __typeof__(call) rc = call; \
  Finish(&c, failedWhen); \
  return rc

/* ---- writes ------------------------------------------------------------------------------- */

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  Change c;
  WriteChange(&c, "write", fd, Here(fd), (long long)count);
  PASS(real_write(fd, buffer, count), rc < 0);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  Change c;
  WriteChange(&c, "write", fd, Here(fd), Sum(iov, count));
  PASS(real_writev(fd, iov, count), rc < 0);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  REAL(pwrite);
  Change c;
  WriteChange(&c, "pwrite", fd, (long long)offset, (long long)count);
  PASS(real_pwrite(fd, buffer, count, offset), rc < 0);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  REAL(pwrite64);
  Change c;
  WriteChange(&c, "pwrite", fd, (long long)offset, (long long)count);
  PASS(real_pwrite64(fd, buffer, count, offset), rc < 0);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  REAL(pwritev);
  Change c;
  WriteChange(&c, "pwrite", fd, (long long)offset, Sum(iov, count));
  PASS(real_pwritev(fd, iov, count, offset), rc < 0);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  REAL(pwritev64);
  Change c;
  WriteChange(&c, "pwrite", fd, (long long)offset, Sum(iov, count));
  PASS(real_pwritev64(fd, iov, count, offset), rc < 0);
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  REAL(pwritev2);
  Change c;
  WriteChange(&c, "pwrite", fd, offset == -1 ? Here(fd) : (long long)offset, Sum(iov, count));
  PASS(real_pwritev2(fd, iov, count, offset, flags), rc < 0);
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  REAL(pwritev64v2);
  Change c;
  WriteChange(&c, "pwrite", fd, offset == -1 ? Here(fd) : (long long)offset, Sum(iov, count));
  PASS(real_pwritev64v2(fd, iov, count, offset, flags), rc < 0);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length, unsigned flags) {
  REAL(copy_file_range);
  Change c;
  WriteChange(&c, "copy", out, outOffset != NULL ? (long long)*outOffset : Here(out), (long long)length);
  PASS(real_copy_file_range(in, inOffset, out, outOffset, length, flags), rc < 0);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  REAL(fwrite);
  Change c;
  c.live = 0;
  if (StreamWrites(stream)) WriteChange(&c, "fwrite", fileno(stream), (long long)ftello(stream), (long long)(size * count));
  PASS(real_fwrite(buffer, size, count, stream), rc < count);
}

int fclose(FILE* stream) {
  REAL(fclose);
  Change c;
  c.live = 0;
  if (StreamWrites(stream)) FdChange(&c, "fclose", fileno(stream), 0, NULL);
  PASS(real_fclose(stream), rc != 0);
}

/* ---- room and length ---------------------------------------------------------------------- */

int fallocate(int fd, int mode, off_t offset, off_t length) {
  REAL(fallocate);
  Change c;
  LengthChange(&c, "fallocate", fd, (long long)offset, (long long)length);
  PASS(real_fallocate(fd, mode, offset, length), rc != 0);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  REAL(fallocate64);
  Change c;
  LengthChange(&c, "fallocate", fd, (long long)offset, (long long)length);
  PASS(real_fallocate64(fd, mode, offset, length), rc != 0);
}

/* posix_fallocate reports its error as its result, not in errno. */
int posix_fallocate(int fd, off_t offset, off_t length) {
  REAL(posix_fallocate);
  Change c;
  LengthChange(&c, "fallocate", fd, (long long)offset, (long long)length);
  PASS(real_posix_fallocate(fd, offset, length), rc != 0);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  REAL(posix_fallocate64);
  Change c;
  LengthChange(&c, "fallocate", fd, (long long)offset, (long long)length);
  PASS(real_posix_fallocate64(fd, offset, length), rc != 0);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  Change c;
  LengthChange(&c, "truncate", fd, -1, (long long)length);
  PASS(real_ftruncate(fd, length), rc != 0);
}

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  Change c;
  LengthChange(&c, "truncate", fd, -1, (long long)length);
  PASS(real_ftruncate64(fd, length), rc != 0);
}

static void PathLengthChange(Change* c, const char* path, long long length) {
  c->live = 0;
  if (!g_armed) return;
  struct stat st;
  int saved = errno;
  char detail[96];
  snprintf(detail, sizeof detail, "%lld from %lld", length, stat(path, &st) == 0 ? (long long)st.st_size : -1LL);
  errno = saved;
  PathChange(c, "truncate", AT_FDCWD, path, detail);
}

int truncate(const char* path, off_t length) {
  REAL(truncate);
  Change c;
  PathLengthChange(&c, path, (long long)length);
  PASS(real_truncate(path, length), rc != 0);
}

int truncate64(const char* path, off64_t length) {
  REAL(truncate64);
  Change c;
  PathLengthChange(&c, path, (long long)length);
  PASS(real_truncate64(path, length), rc != 0);
}

/* ---- syncs -------------------------------------------------------------------------------- */

int fsync(int fd) {
  REAL(fsync);
  Change c;
  FdChange(&c, "fsync", fd, 1, NULL);
  PASS(real_fsync(fd), rc != 0);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  Change c;
  FdChange(&c, "fdatasync", fd, 1, NULL);
  PASS(real_fdatasync(fd), rc != 0);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  REAL(sync_file_range);
  Change c;
  FdChange(&c, "fdatasync", fd, 0, NULL);
  PASS(real_sync_file_range(fd, offset, length, flags), rc != 0);
}

/* ---- names -------------------------------------------------------------------------------- */

static void RenameChange(Change* c, int fromDir, const char* from, int toDir, const char* to) {
  c->live = 0;
  if (!g_armed) return;
  int saved = errno;
  char source[TRAP_PATH], target[TRAP_PATH];
  if (AtPath(fromDir, from, source, sizeof source) && AtPath(toDir, to, target, sizeof target)) {
    const char* rel = Below(source);
    char detail[TRAP_PATH + 8];
    snprintf(detail, sizeof detail, "from %s", rel != NULL ? rel : source);
    /* A file renamed in from outside counts as well: the root's content changes. */
    if (Below(target) != NULL) Begin(c, "rename", target, detail);
    else if (rel != NULL) Begin(c, "rename", source, "to outside");
  }
  errno = saved;
}

int rename(const char* from, const char* to) {
  REAL(rename);
  Change c;
  RenameChange(&c, AT_FDCWD, from, AT_FDCWD, to);
  PASS(real_rename(from, to), rc != 0);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(renameat);
  Change c;
  RenameChange(&c, fromDir, from, toDir, to);
  PASS(real_renameat(fromDir, from, toDir, to), rc != 0);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  REAL(renameat2);
  Change c;
  RenameChange(&c, fromDir, from, toDir, to);
  PASS(real_renameat2(fromDir, from, toDir, to, flags), rc != 0);
}

int unlink(const char* path) {
  REAL(unlink);
  Change c;
  PathChange(&c, "unlink", AT_FDCWD, path, NULL);
  PASS(real_unlink(path), rc != 0);
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  Change c;
  PathChange(&c, (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", dirfd, path, NULL);
  PASS(real_unlinkat(dirfd, path, flags), rc != 0);
}

int rmdir(const char* path) {
  REAL(rmdir);
  Change c;
  PathChange(&c, "rmdir", AT_FDCWD, path, NULL);
  PASS(real_rmdir(path), rc != 0);
}

int remove(const char* path) {
  REAL(remove);
  Change c;
  c.live = 0;
  if (g_armed) {
    struct stat st;
    int saved = errno;
    int folder = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    errno = saved;
    PathChange(&c, folder ? "rmdir" : "unlink", AT_FDCWD, path, NULL);
  }
  PASS(real_remove(path), rc != 0);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  Change c;
  PathChange(&c, "mkdir", AT_FDCWD, path, NULL);
  PASS(real_mkdir(path, mode), rc != 0);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  Change c;
  PathChange(&c, "mkdir", dirfd, path, NULL);
  PASS(real_mkdirat(dirfd, path, mode), rc != 0);
}

/* ---- opens that create or empty a file ------------------------------------------------------ */

static mode_t OpenMode(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_WRAPPER(name, dirfdExpr, ...)              \
  REAL(name);                                           \
  va_list args;                                         \
  va_start(args, flags);                                \
  mode_t mode = OpenMode(flags, args);                  \
  va_end(args);                                         \
  Change c;                                             \
  OpenChange(&c, dirfdExpr, path, flags);               \
  PASS(real_##name(__VA_ARGS__), rc < 0)

int open(const char* path, int flags, ...) { OPEN_WRAPPER(open, AT_FDCWD, path, flags, mode); }

int open64(const char* path, int flags, ...) { OPEN_WRAPPER(open64, AT_FDCWD, path, flags, mode); }

int openat(int dirfd, const char* path, int flags, ...) { OPEN_WRAPPER(openat, dirfd, dirfd, path, flags, mode); }

int openat64(int dirfd, const char* path, int flags, ...) { OPEN_WRAPPER(openat64, dirfd, dirfd, path, flags, mode); }

int creat(const char* path, mode_t mode) {
  REAL(creat);
  Change c;
  OpenChange(&c, AT_FDCWD, path, O_CREAT | O_TRUNC);
  PASS(real_creat(path, mode), rc < 0);
}

FILE* fopen(const char* path, const char* mode) {
  REAL(fopen);
  Change c;
  OpenChange(&c, AT_FDCWD, path, ModeFlags(mode));
  PASS(real_fopen(path, mode), rc == NULL);
}

FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64);
  Change c;
  OpenChange(&c, AT_FDCWD, path, ModeFlags(mode));
  PASS(real_fopen64(path, mode), rc == NULL);
}

/* openat2 has no C library wrapper: programs call it through syscall(). */
struct TrapOpenHow {
  unsigned long long flags, mode, resolve;
};

long syscall(long number, ...) {
  if (g_realSyscall == NULL) g_realSyscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
  Change c;
  c.live = 0;
#ifdef SYS_openat2
  if (number == SYS_openat2 && a[2] != 0) {
    const struct TrapOpenHow* how = (const struct TrapOpenHow*)a[2];
    OpenChange(&c, (int)a[0], (const char*)a[1], (int)how->flags);
  }
#endif
  PASS(g_realSyscall(number, a[0], a[1], a[2], a[3], a[4], a[5]), rc == -1);
}
