// Test helper: the local patch-service fake and content server (tools/test-servers/serve.py) in a
// child process for the life of one object, on 127.0.0.1 with system-chosen ports, in a fresh
// temporary folder:
//   <dir>/service/   the service's fixtures (services.txt, drivers.txt, patches/<value>.txt,
//                    patches/default.txt) and the files fetched from the service's address
//   <dir>/content/   the content server's files
// The child's standard input is a pipe that this object holds: when the object (or the whole test
// process) goes, the pipe closes and the servers end.
//
// The test executable must be compiled with CV_SOURCE_DIR (the project folder) and CV_PYTHON3 (the
// interpreter) defined.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

extern char** environ;

namespace cvtest {

class TestServers {
 public:
  // extraArgs: further options of serve.py (a rate, a statistics file, more content servers).
  explicit TestServers(const std::vector<std::string>& extraArgs = {}) {
    if (dir_.path().empty()) return;
    MakeDirs(dir_ / "service/patches");
    MakeDirs(dir_ / "content");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::string script = std::string(CV_SOURCE_DIR) + "/tools/test-servers/serve.py";
    std::vector<std::string> args = {CV_PYTHON3, script,          "--service", dir_ / "service", "--content",
                                     dir_ / "content", "--ready", ReadyPath(), "--record",      RecordPath(),
                                     "--faults",       FaultsPath()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, CV_PYTHON3, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
      close(fds[1]);
      pid_ = -1;
      return;
    }
    stdin_ = fds[1];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream ready(ReadText(ReadyPath()));
      std::string name;
      int port = 0;
      while (ready >> name >> port) {
        if (name == "service") service_port_ = port;
        if (name == "content") content_port_ = port;
      }
      if (service_port_ != 0 && content_port_ != 0) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~TestServers() { Stop(); }
  TestServers(const TestServers&) = delete;
  TestServers& operator=(const TestServers&) = delete;

  // Closes the servers' standard input and waits for them to end.
  void Stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  bool ok() const { return service_port_ != 0 && content_port_ != 0; }
  int service_port() const { return service_port_; }
  int content_port() const { return content_port_; }
  std::string ServiceUrl() const { return "http://127.0.0.1:" + std::to_string(service_port_) + "/"; }
  std::string ContentUrl() const { return "http://127.0.0.1:" + std::to_string(content_port_) + "/"; }
  std::string ServiceDir() const { return dir_ / "service"; }
  std::string ContentDir() const { return dir_ / "content"; }

  // Writes a file below the service or content folder (folders made as needed).
  void ServiceFile(const std::string& rel, const std::string& data) const { Put(ServiceDir() + "/" + rel, data); }
  void ContentFile(const std::string& rel, const std::string& data) const { Put(ContentDir() + "/" + rel, data); }

  // Replaces the fault table (JSON object, see serve.py); the servers read it on their next request.
  void SetFaults(const std::string& json) const {
    std::string tmp = FaultsPath() + ".tmp";
    WriteText(tmp, json);
    rename(tmp.c_str(), FaultsPath().c_str());
  }

  // The request lines recorded so far ("service GET /... HTTP/1.1", "content GET ... Range: ...").
  std::vector<std::string> Records() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(RecordPath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void ClearRecords() const { truncate(RecordPath().c_str(), 0); }

 private:
  static void Put(const std::string& path, const std::string& data) {
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteText(path, data);
  }
  std::string ReadyPath() const { return dir_ / "ready"; }
  std::string RecordPath() const { return dir_ / "record"; }
  std::string FaultsPath() const { return dir_ / "faults.json"; }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int service_port_ = 0;
  int content_port_ = 0;
};

}  // namespace cvtest
