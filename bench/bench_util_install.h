// Shared by the patcher program benchmarks: a temporary install of the built program (bin32 with
// the program and the common library, every folder override in the temporary folder, scripted box
// answers), program starts by posix_spawn, and process CPU times from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Gives a benchmark a throwaway copy of the program to run and measure. Constructing an Install
// creates the folder tree, copies the binaries and prepares the environment that Start hands to
// each child. The caller can then poll the log, read CPU time by pid and collect the exit code
// with Wait. The destructor deletes the tree, so children should have ended by then.
extern char** environ;

namespace bench {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void CopyExecutable(const std::string& from, const std::string& to) {
  // The temporary stream closes at the end of this statement, so the file is complete and no
  // longer open for writing when it is started; Linux refuses to execute a file that is open for
  // writing.
  std::ofstream(to, std::ios::binary) << ReadFile(from);
  chmod(to.c_str(), 0755);
}

// The build's bin folder (bench programs live in <build>/bench).
inline std::string BinFolder() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::string build = self.substr(0, self.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  return build + "/bin";
}

class Install {
 public:
  Install() {
    char pattern[] = "/tmp/cvbench-XXXXXX";
    const char* base = getenv("TMPDIR");
    std::string p = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/cvbench-XXXXXX";
    // mkdtemp replaces the X characters in place, so p then holds the real folder name. /tmp is
    // the fallback when TMPDIR cannot be used.
    dir_ = mkdtemp(p.data()) != nullptr ? p : std::string(mkdtemp(pattern));
    // mkdir makes one level at a time, so "root" has to come before "root/bin32".
    for (const char* d : {"root", "root/bin32", "prod", "docs", "tmp", "run", "cfg"}) mkdir((dir_ + "/" + d).c_str(), 0755);
    CopyExecutable(BinFolder() + "/patcher", program());
    CopyExecutable(BinFolder() + "/libcvcommon.so", dir_ + "/root/bin32/libcvcommon.so");
    CopyExecutable(BinFolder() + "/libcvdiag.so", dir_ + "/root/bin32/libcvdiag.so");  // libcvcommon.so needs it
    // Inherited CV_ variables are dropped so that the user's own settings cannot change the run or
    // duplicate those added below.
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "CV_", 3) != 0) env_.push_back(*e);
    }
    for (const char* kv : {"CV_PRODUCT_ROOT_DIR=prod", "CV_DOCUMENTS_DIR=docs", "CV_TEMP_DIR=tmp", "CV_RUNTIME_DIR=run",
                           "CV_CONFIG_DIR=cfg"}) {
      std::string s = kv;
      size_t eq = s.find('=');
      // Puts the folder between key and value: "CV_TEMP_DIR=tmp" becomes "CV_TEMP_DIR=<dir_>/tmp".
      env_.push_back(s.substr(0, eq + 1) + dir_ + "/" + s.substr(eq + 1));
    }
    env_.push_back("CV_MESSAGEBOX_ANSWERS=ok");
  }
  ~Install() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  std::string program() const { return dir_ + "/root/bin32/patcher"; }
  std::string log() const { return dir_ + "/docs/Lumenfield/Patcher.log"; }

  // Starts path with stdout and stderr on /dev/null; the pid.
  pid_t Start(const std::string& path) const {
    std::vector<char*> envp;
    for (const std::string& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // A failed start is reported as pid 0, which callers must check before using the pid.
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // Death by a signal maps to 128 plus its number, as shells do: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool WaitForLog(const std::string& text) const {
    // Sleeps add up to about 20 seconds before giving up. A log that does not exist yet reads as
    // empty, so waiting may begin before the program creates it.
    for (int i = 0; i < 2000; ++i) {
      if (ReadFile(log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string dir_;
  std::vector<std::string> env_;
};

// User + system CPU seconds of a process so far.
inline double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or ')', so fields are
  // counted from the last ')'. Skipping two characters lands on field 3.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // Fields 14 and 15 are in clock ticks: 150 ticks at 100 per second are 1.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
