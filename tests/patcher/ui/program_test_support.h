// Running the real patcher program in a temporary install: <tmp>/root/bin32 holds a copy of the
// program and its libraries (without the first view's layer, so the program takes the second view),
// every folder override points into the temporary folder, message boxes are answered from a
// script, and the program's standard error is kept in a file.
//
// The page: by default a listener on 127.0.0.1 that takes connections and never answers, so the
// program waits for its page's settings as long as a test needs; SetPageUrl points it elsewhere.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "support/test_files.h"

extern char** environ;

namespace cvtest {

// How long a test waits for anything that comes after the program's start-up, which starts the
// browser: the browser's start with its first page has a limit of 90 s of its own (a cold browser on
// a busy machine), so a wait that only guards against a hang gives more than that.
constexpr int kStartUpWaitMs = 150000;

inline std::string BuildFolder() {
  char exe[4096];
  CvGetProcessPath(exe, sizeof(exe));
  std::string s = exe;
  return s.substr(0, s.rfind('/'));
}

inline bool CopyFile(const std::string& from, const std::string& to) {
  std::string bytes = ReadText(from);
  if (bytes.empty()) return false;
  WriteText(to, bytes);
  return chmod(to.c_str(), 0755) == 0;
}

class Install {
 public:
  Install() {
    MakeDirs(root());
    MakeDirs(bin());
    for (const char* d : {"prod", "docs", "tmp", "run", "cfg"}) MakeDirs(dir_ / d);
    CopyFile(BuildFolder() + "/patcher", bin() + "/patcher");
    CopyFile(BuildFolder() + "/libcvcommon.so", bin() + "/libcvcommon.so");
    CopyFile(BuildFolder() + "/libcvdiag.so", bin() + "/libcvdiag.so");  // libcvcommon.so needs it
    CopyFile(BuildFolder() + "/libcvwebcore.so", bin() + "/libcvwebcore.so");
    silent_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(silent_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(silent_, 16) == 0 &&
        getsockname(silent_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      SetPageUrl("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/launcher/index.html");
    env_ = {"CV_PRODUCT_ROOT_DIR=" + (dir_ / "prod"), "CV_DOCUMENTS_DIR=" + (dir_ / "docs"),
            "CV_TEMP_DIR=" + (dir_ / "tmp"),          "CV_RUNTIME_DIR=" + (dir_ / "run"),
            "CV_CONFIG_DIR=" + (dir_ / "cfg"),        "CV_MESSAGEBOX_ANSWERS=ok",
            "TZ=UTC",                                 "SDL_VIDEODRIVER=dummy"};
  }

  ~Install() {
    if (silent_ >= 0) close(silent_);
  }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  // The configuration (patch.g in the working folder): the built-in text with the page's address
  // replaced.
  void SetPageUrl(const std::string& url) {
    std::string text = ReadText(std::string(CV_SOURCE_DIR) + "/patcher/resources/patch.g");
    const std::string builtin = "http://127.0.0.1:8080/launcher/index.html";
    size_t at = text.find(builtin);
    if (at != std::string::npos) text.replace(at, builtin.size(), url);
    WriteText(root() + "/patch.g", text);
  }

  std::string root() const { return dir_ / "root"; }
  std::string bin() const { return dir_ / "root/bin32"; }
  std::string product() const { return dir_ / "prod/Lumenfield"; }
  std::string save_game() const { return dir_ / "docs/Lumenfield"; }
  std::string log() const { return save_game() + "/Patcher.log"; }
  std::string path(const std::string& name) const { return dir_ / name; }
  // Replaces or adds NAME=value in the program's environment.
  void SetEnv(const std::string& name, const std::string& value) {
    for (std::string& e : env_) {
      if (e.rfind(name + "=", 0) == 0) {
        e = name + "=" + value;
        return;
      }
    }
    env_.push_back(name + "=" + value);
  }
  // The same overrides in this process, for checks made through the common library.
  void ApplyEnvHere() const {
    for (const std::string& e : env_) {
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }

  // Starts the program with args; standard error goes to err_file. Returns the pid (0 on failure).
  pid_t Start(const std::vector<std::string>& args, const std::string& err_file) const {
    std::vector<std::string> argv_s{bin() + "/patcher"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string s = *e;
      if (s.rfind("CV_", 0) == 0 || s.rfind("TZ=", 0) == 0) continue;
      env_s.push_back(s);
    }
    env_s.insert(env_s.end(), env_.begin(), env_.end());
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
  }

  // Runs the program to its end (at most timeout_ms); the exit code, or -1 when it had to be killed.
  int Run(const std::vector<std::string>& args, std::string* err = nullptr, int timeout_ms = kStartUpWaitMs) const {
    std::string err_file = dir_ / "stderr.txt";
    pid_t pid = Start(args, err_file);
    if (pid == 0) return -2;
    int code = Wait(pid, timeout_ms);
    if (err != nullptr) *err = ReadText(err_file);
    return code;
  }

  static int Wait(pid_t pid, int timeout_ms) {
    int status = 0;
    for (int waited = 0;; waited += 5) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (waited >= timeout_ms) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  // Waits until the log holds text (at most timeout_ms).
  bool WaitForLog(const std::string& text, int timeout_ms = kStartUpWaitMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (ReadText(log()).find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  TempDir dir_;
  std::vector<std::string> env_;
  int silent_ = -1;
};

}  // namespace cvtest
