// The shipped libraries loaded with dlopen into a process that did not link them. The loader puts a
// library that uses the initial-exec TLS model wholly into the static TLS area, where a late load
// only finds the few hundred bytes glibc keeps spare; a library whose TLS block is larger fails with
// "cannot allocate memory in static TLS block". Each case runs in a fresh child process: this
// program started again with --child, or Python with ctypes.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser_layer/browser_layer.h"

extern char** environ;

namespace {

// ---- the child's side ----

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

void* Open(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(std::string("dlopen: ") + dlerror());
  return handle;
}

template <typename Fn>
Fn Find(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) Fail(std::string("dlsym ") + name + ": " + dlerror());
  return reinterpret_cast<Fn>(symbol);
}

// The common library's entries these tests call. The C++ ones are looked up by their mangled names,
// as a host without our headers would.
struct Common {
  explicit Common(void* handle)
      : malloc_(Find<void* (*)(size_t, size_t&)>(handle, "CryMalloc")),
        free_(Find<size_t (*)(void*)>(handle, "CryFree")),
        size_(Find<size_t (*)(void*)>(handle, "CryGetMemSize")),
        random_(Find<unsigned (*)()>(handle, "_Z9CryRandomv")),
        seed_(Find<void (*)(unsigned)>(handle, "_Z13CryRandomSeedj")),
        thread_id_(Find<unsigned (*)()>(handle, "_Z21CryGetCurrentThreadIdv")),
        enter_(Find<bool (*)(uint32_t)>(handle, "_ZN20PriortyRecordManager17EnterLockPriorityEj")),
        leave_(Find<void (*)(uint32_t)>(handle, "_ZN20PriortyRecordManager17LeaveLockPriorityEj")),
        to_wide_(Find<int (*)(unsigned, const char*, int, char16_t*, int)>(handle, "_Z10CvCpToWidejPKciPDsi")) {}

  // Every per-thread service of the library once on the calling thread: the allocator's thread
  // cache, the thread-id cache, the generator, the lock-priority record and the code-page
  // converters. Empty when all answered as they should.
  std::string Exercise() const {
    if (thread_id_() != static_cast<unsigned>(syscall(SYS_gettid))) return "CryGetCurrentThreadId is not the thread's id";
    std::vector<std::pair<unsigned char*, size_t>> blocks;
    for (size_t n = 0; n < 700; n += 7) {
      size_t allocated = 0;
      auto* p = static_cast<unsigned char*>(malloc_(n, allocated));
      if (p == nullptr || allocated < n || size_(p) != allocated) return "CryMalloc(" + std::to_string(n) + ")";
      std::memset(p, static_cast<int>(n), n);
      blocks.emplace_back(p, n);
    }
    for (auto& [p, n] : blocks) {
      for (size_t i = 0; i < n; ++i)
        if (p[i] != static_cast<unsigned char>(n)) return "a block was overwritten";
      size_t expected = size_(p);
      if (free_(p) != expected) return "CryFree";
    }
    seed_(5489u);
    if (random_() != 3499211612u || random_() != 581869302u) return "CryRandom after CryRandomSeed(5489)";
    if (!enter_(3) || !enter_(5)) return "EnterLockPriority";
    leave_(5);
    leave_(3);
    char16_t wide[8] = {};
    if (to_wide_(936, "\xC4\xE3\xBA\xC3", -1, wide, 8) != 3 || wide[0] != 0x4F60 || wide[1] != 0x597D || wide[2] != 0)
      return "CvCpToWide from code page 936";
    return "";
  }

  void* (*malloc_)(size_t, size_t&);
  size_t (*free_)(void*);
  size_t (*size_)(void*);
  unsigned (*random_)();
  void (*seed_)(unsigned);
  unsigned (*thread_id_)();
  bool (*enter_)(uint32_t);
  void (*leave_)(uint32_t);
  int (*to_wide_)(unsigned, const char*, int, char16_t*, int);
};

// Loads the library and calls one of its functions.
void LoadAndCall(const std::string& path) {
  void* handle = Open(path.c_str());
  const std::string name = path.substr(path.rfind('/') + 1);
  if (name == "libcvcommon.so") {
    std::string fault = Common(handle).Exercise();
    if (!fault.empty()) Fail(fault);
  } else if (name == "libcvdiag.so") {
    auto use_address = Find<void (*)(void*)>(handle, "UseReturnAddress");
    auto tracked_new = Find<void* (*)(unsigned, void*)>(handle, "cv_new");
    auto tracked_size = Find<unsigned (*)(void*)>(handle, "cv_msize");
    auto tracked_delete = Find<unsigned (*)(void*)>(handle, "cv_delete");
    use_address(reinterpret_cast<void*>(&LoadAndCall));
    void* block = tracked_new(40, nullptr);
    if (block == nullptr || tracked_size(block) != 40 || tracked_delete(block) != 40) Fail("cv_new/cv_msize/cv_delete");
  } else if (name == "libtessel.so") {
    auto create = Find<void* (*)()>(handle, "CreateTesselDownloader");
    auto destroy = Find<void (*)(void*)>(handle, "DestroyTesselDownloader");
    void* downloader = create();
    if (downloader == nullptr) Fail("CreateTesselDownloader gave null");
    destroy(downloader);
  } else if (name == "libcvbrowser.so") {
    auto get = Find<CvBrowserLayerGetFn>(handle, CV_BROWSER_LAYER_ENTRY);
    if (get(CV_BROWSER_LAYER_VERSION) == nullptr || get(CV_BROWSER_LAYER_VERSION + 1) != nullptr)
      Fail("CvBrowserLayerGet");
  } else if (name == "libcvwebcore.so") {
    auto running = Find<bool (*)()>(handle, "_Z18CvWebCoreIsRunningv");
    auto process = Find<unsigned (*)()>(handle, "_Z25CvWebCoreBrowserProcessIdv");
    if (running() || process() != 0) Fail("the web core runs before it was started");
  } else {
    Fail("no call known for " + name);
  }
}

// Threads that existed before the load and threads started after it use the library's per-thread
// state; per-thread state goes when its thread ends.
void ThreadsAroundTheLoad(const char* path) {
  std::binary_semaphore loaded(0);
  const Common* common = nullptr;
  std::string early_fault;
  std::thread early([&] {
    loaded.acquire();
    early_fault = common->Exercise();
  });
  void* handle = Open(path);
  Common loaded_common(handle);
  common = &loaded_common;
  loaded.release();
  std::string late_fault;
  std::thread late([&] { late_fault = common->Exercise(); });
  early.join();
  late.join();
  if (!early_fault.empty()) Fail("thread started before the load: " + early_fault);
  if (!late_fault.empty()) Fail("thread started after the load: " + late_fault);

  // Threads one after another, each leaving its generator and converters behind when it ends. A
  // thread's share is some 2.7 KB of the C heap; what the threads leave in total is measured there
  // (the sanitizer build's leak check, which runs when this child exits, covers the same ground).
  constexpr int kThreads = 200;
#if !defined(__SANITIZE_ADDRESS__)
  const size_t before = mallinfo2().uordblks;
#endif
  for (int i = 0; i < kThreads; ++i) {
    std::string fault;
    std::thread([&] { fault = common->Exercise(); }).join();
    if (!fault.empty()) Fail("thread " + std::to_string(i) + ": " + fault);
  }
#if !defined(__SANITIZE_ADDRESS__)
  const size_t after = mallinfo2().uordblks;
  if (after > before + kThreads * 1024)
    Fail("ended threads left " + std::to_string(after - before) + " bytes of per-thread state");
#endif
}

int ChildMain(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "load") {
    for (int i = 3; i < argc; ++i) LoadAndCall(argv[i]);
  } else if (mode == "threads" && argc == 4) {
    ThreadsAroundTheLoad(argv[3]);
  } else {
    Fail("unknown child mode " + mode);
  }
  std::printf("loaded\n");
  return 0;  // through exit, so the sanitizer build's leak check runs
}

// ---- the parent's side ----

struct ChildResult {
  int code = -1;
  std::string output;
};

// Runs program with args in this process's environment, where an entry of `extra_env` replaces the
// variable of its name; stdout and stderr together.
ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> all_args{program};
  all_args.insert(all_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t equals = entry.find('=');
    const bool replaced = equals != std::string::npos &&
                          std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& given) {
                            return given.compare(0, equals + 1, entry, 0, equals + 1) == 0;
                          });
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  if (spawned != 0) {
    result.output = "posix_spawn: " + std::string(std::strerror(spawned));
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ChildResult RunSelf(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> all{"--child"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/proc/self/exe", all, extra_env);
}

const std::vector<std::string>& Libraries() {
  static const std::vector<std::string> libraries{CV_LIB_CVCOMMON, CV_LIB_CVDIAG, CV_LIB_TESSEL, CV_LIB_CVBROWSER,
                                                  CV_LIB_CVWEBCORE};
  return libraries;
}

TEST(LibraryLoad, EachLibraryLoadsIntoAFreshProcessAndAnswers) {
  for (const std::string& library : Libraries()) {
    ChildResult r = RunSelf({"load", library});
    EXPECT_EQ(r.code, 0) << library << ":\n" << r.output;
    EXPECT_NE(r.output.find("loaded"), std::string::npos) << library << ":\n" << r.output;
  }
}

// A host whose other plug-ins already took half of glibc's spare static TLS still loads all of ours.
TEST(LibraryLoad, AllLibrariesFitHalfTheSpareStaticTls) {
  std::vector<std::string> args{"load"};
  // The layers first, so that each brings the common and diagnostics libraries in as dependencies.
  for (const char* library : {CV_LIB_CVBROWSER, CV_LIB_TESSEL, CV_LIB_CVWEBCORE, CV_LIB_CVCOMMON, CV_LIB_CVDIAG})
    args.emplace_back(library);
  std::vector<std::string> env{"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=256"};
#if defined(__SANITIZE_ADDRESS__)
  // No leak check here: the runtime misreads a malloc'd dynamic TLS block at page offset 16 and crashes at exit.
  const std::string options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  env.push_back("ASAN_OPTIONS=" + options + (options.empty() ? "" : ":") + "detect_leaks=0");
#endif
  ChildResult r = RunSelf(args, env);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("loaded"), std::string::npos) << r.output;
}

TEST(LibraryLoad, PerThreadStateServesThreadsStartedBeforeAndAfterTheLoad) {
  ChildResult r = RunSelf({"threads", CV_LIB_CVCOMMON});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("loaded"), std::string::npos) << r.output;
}

TEST(LibraryLoad, PythonLoadsEachLibraryWithCtypes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build's libraries need the sanitizer runtime loaded first, which Python lacks";
#endif
  for (const std::string& library : Libraries()) {
    ChildResult r = RunProgram(CV_PYTHON3, {CV_CTYPES_SCRIPT, library});
    EXPECT_EQ(r.code, 0) << library << ":\n" << r.output;
    EXPECT_NE(r.output.find("loaded"), std::string::npos) << library << ":\n" << r.output;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
