// Symbol lookup: the library's five functions on the running test program, libraries with and
// without debug information, split debug files in a local symbol folder, and the core's helpers.
#include "diag/symbol_lookup.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/symbols/symbol_core.h"
#include "support/test_files.h"

namespace {

// Set by the build; the tests load libdiag_nodebug.so and libdiag_split.so from this folder and
// use its symbols subfolder as the local symbol folder.
const std::string kFixtures = CV_DIAG_FIXTURE_DIR;

// Kept out of line so that its return address lies inside the calling function. The empty asm
// counts as a side effect, so the compiler may not merge or drop calls to it.
__attribute__((noinline)) void* ReturnAddress() {
  void* ra = __builtin_return_address(0);
  asm volatile("" ::: "memory");
  return ra;
}

// `__LINE__` and the call must stay on one source line: the returned number is the line that the
// lookup of the stored address is expected to report.
__attribute__((noinline)) int CallerOfReturnAddress(void** ra) {
  int line = __LINE__; *ra = ReturnAddress();
  asm volatile("" ::: "memory");
  return line;
}

// A failed lookup comes back as "0:" plus the buffer, so "0:untouched" proves both that the lookup
// did not return 1 and that it left the caller's text alone.
std::string SymbolText(void* address) {
  char buf[1024];
  strcpy(buf, "untouched");
  if (LookupSymbolName(address, buf, sizeof(buf)) != 1) return "0:" + std::string(buf);
  return buf;
}

// Returns the text whatever the result was, since an unknown address also yields a text; the
// length goes out separately so that tests can compare the two.
std::string ModuleText(void* address, int* length = nullptr) {
  char buf[1024];
  int n = LookupModuleName(address, buf, sizeof(buf));
  if (length != nullptr) *length = n;
  return buf;
}

void* Symbol(void* library, const char* name) {
  void* p = dlsym(library, name);
  EXPECT_NE(p, nullptr) << name;
  return p;
}

// Each test starts from a stopped engine and leaves its environment as it found it.
class SymbolLookup : public ::testing::Test {
 protected:
  // The variable goes first, so the engine's next start, explicit or through a lookup, finds no
  // symbol folder left from the surrounding environment.
  void SetUp() override {
    unsetenv("_NT_SYMBOL_PATH");
    CleanupSymbol();
  }
  void TearDown() override {
    unsetenv("_NT_SYMBOL_PATH");
    CleanupSymbol();
  }
};

TEST_F(SymbolLookup, OwnFunctionGivesModuleFileLineAndName) {
  EXPECT_FALSE(IsSymbolInitialized());
  EXPECT_TRUE(InitSymbol()) << "the test program carries its debug information";
  EXPECT_TRUE(IsSymbolInitialized());
  EXPECT_TRUE(InitSymbol()) << "a second start keeps the first";

  void* ra = nullptr;
  int line = CallerOfReturnAddress(&ra);
  // A return address belongs to the call before it.
  void* call_site = static_cast<char*>(ra) - 1;
  // The line number comes from the call itself, so edits elsewhere in this file do not break the
  // expectation.
  std::string expected_tail = "symbol_lookup_test.cpp(" + std::to_string(line) + "):" +
                              "(anonymous namespace)::CallerOfReturnAddress()";
  std::string text = SymbolText(call_site);
  // The module stands first without a path, then a blank and the absolute source path, whose
  // folder depends on the build machine; hence the start and the tail are checked separately.
  EXPECT_EQ(text.rfind("test_diag /", 0), 0u) << text;
  EXPECT_NE(text.find(expected_tail), std::string::npos) << text;
  // The tail must also end the text: nothing, such as a parameter list or an offset, may follow
  // the closing parentheses.
  EXPECT_EQ(text.size() - text.find(expected_tail), expected_tail.size()) << text;

  int length = 0;
  EXPECT_EQ(ModuleText(call_site, &length), "test_diag");
  EXPECT_EQ(length, 9);
  // An address in another loaded library must give that library's name, with its extension kept.
  EXPECT_EQ(ModuleText(reinterpret_cast<void*>(&LookupSymbolName)), "libcvdiag.so");
  // getpid, not a string function: AddressSanitizer puts its own strlen in front of libc's.
  EXPECT_EQ(ModuleText(reinterpret_cast<void*>(&getpid)).rfind("libc.so", 0), 0u);

  CleanupSymbol();
  EXPECT_FALSE(IsSymbolInitialized());
  EXPECT_NE(SymbolText(call_site).find(expected_tail), std::string::npos) << "a lookup starts the engine again";
  EXPECT_TRUE(IsSymbolInitialized());
}

TEST_F(SymbolLookup, LibraryWithoutDebugInformationGivesItsSymbolWithoutLine) {
  void* lib = dlopen((kFixtures + "/libdiag_nodebug.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  void* fn = Symbol(lib, "diag_nodebug_function");
  EXPECT_EQ(SymbolText(fn), "libdiag_nodebug __unknown__(0):diag_nodebug_function()");
  EXPECT_EQ(ModuleText(fn), "libdiag_nodebug.so");
  EXPECT_TRUE(IsSymbolInitialized()) << "the program's own information decides";
  dlclose(lib);
}

// Heap memory and null belong to no module. The symbol lookup then leaves the buffer alone, but
// the module lookup writes "<Unknown>" and returns its length, 9; length starts at -1 so that the
// 9 must come from the call.
TEST_F(SymbolLookup, AddressOutsideEveryModule) {
  std::vector<char> heap(64);
  int length = -1;
  EXPECT_EQ(SymbolText(heap.data()), "0:untouched");
  EXPECT_EQ(ModuleText(heap.data(), &length), "<Unknown>");
  EXPECT_EQ(length, 9);
  EXPECT_EQ(SymbolText(nullptr), "0:untouched");
  EXPECT_EQ(ModuleText(nullptr), "<Unknown>");
}

// The size counts the terminator: size 4 leaves three characters, "<Un", and size 1 just the empty
// string. "test_diag" has nine characters and fits whole in 10, while "<Unknown>" loses its last
// character in 9. The result is the length of the cut text, not of the full one.
TEST_F(SymbolLookup, ShortBuffersGetACutTerminatedTextAndItsLength) {
  std::vector<char> heap(64);
  void* own = reinterpret_cast<void*>(&ReturnAddress);
  struct Case {
    void* address;
    int size;
    const char* module;
  } cases[] = {
      {heap.data(), 4, "<Un"}, {own, 4, "tes"}, {heap.data(), 1, ""}, {own, 10, "test_diag"}, {heap.data(), 9, "<Unknown"},
  };
  for (const Case& c : cases) {
    char buf[16];
    // The filling makes a missing terminator or a write past the given size visible; buf stays
    // larger than the largest size tried, 10, so index c.size is valid.
    memset(buf, 'x', sizeof(buf));
    int n = LookupModuleName(c.address, buf, c.size);
    EXPECT_STREQ(buf, c.module) << c.size;
    EXPECT_EQ(n, static_cast<int>(strlen(c.module))) << c.size;
    EXPECT_EQ(buf[c.size], 'x') << "nothing written past the buffer";
  }
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  // A cut text still counts as found, so the result is 1 and not a length.
  EXPECT_EQ(LookupSymbolName(own, buf, 4), 1);
  EXPECT_STREQ(buf, "tes");
  EXPECT_EQ(buf[4], 'x');
}

TEST_F(SymbolLookup, SplitDebugFileInTheLocalSymbolFolder) {
  void* lib = dlopen((kFixtures + "/libdiag_split.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto fn = reinterpret_cast<int (*)()>(Symbol(lib, "diag_split_function"));
  // The fixture's function returns a line number of its own source, which saves repeating it here;
  // the lookup of its address must give the same one.
  const int line = fn();

  EXPECT_EQ(SymbolText(reinterpret_cast<void*>(fn)), "libdiag_split __unknown__(0):diag_split_function()")
      << "without the symbol folder only the library's own symbols are known";

  // The lookup above has started the engine, so it is stopped here to make the next lookup start
  // it with the variable set.
  CleanupSymbol();
  // The part between the two stars is the local folder holding the split debug file; the lookup
  // must succeed from there, without the address after the second star.
  setenv("_NT_SYMBOL_PATH", ("srv*" + kFixtures + "/symbols*http://127.0.0.1:9/symbols").c_str(), 1);
  std::string text = SymbolText(reinterpret_cast<void*>(fn));
  std::string tail = "split.c(" + std::to_string(line) + "):diag_split_function()";
  EXPECT_EQ(text.rfind("libdiag_split /", 0), 0u) << text;
  EXPECT_EQ(text.size() - text.find(tail), tail.size()) << text;
  dlclose(lib);
}

// Three readers look up while this thread stops and starts the engine twenty times. A reader that
// arrives between the two calls can still succeed, because a lookup starts the engine itself.
TEST_F(SymbolLookup, FiveFunctionsFromManyThreads) {
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  void* own = reinterpret_cast<void*>(&ReturnAddress);
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      char buf[512];
      while (!stop.load()) {
        // Counted only when the text names the right function, so a garbled answer does not pass
        // for a found one.
        if (LookupSymbolName(own, buf, sizeof(buf)) == 1 && strstr(buf, "ReturnAddress") != nullptr) ++found;
        LookupModuleName(own, buf, sizeof(buf));
        IsSymbolInitialized();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    CleanupSymbol();
    InitSymbol();
  }
  stop = true;
  // The readers use stop, found and own by reference, so they must end before the count is checked
  // and the locals go away.
  for (std::thread& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
}

// A copy of this program without its debug information, run as a child: the failed start is kept
// until CleanupSymbol, so a library loaded afterwards is unknown until the engine is restarted.
TEST(SymbolLookupStripped, DISABLED_ChildKeepsTheFailedStart) {
  ASSERT_FALSE(InitSymbol());
  ASSERT_FALSE(IsSymbolInitialized());
  void* lib = dlopen((kFixtures + "/libdiag_nodebug.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  void* fn = dlsym(lib, "diag_nodebug_function");
  char buf[256];
  // 9 is the length of "<Unknown>": the library is loaded, but the engine still has the state of
  // its failed start.
  EXPECT_EQ(LookupModuleName(fn, buf, sizeof(buf)), 9);
  EXPECT_EQ(LookupSymbolName(fn, buf, sizeof(buf)), 0) << "no new start per lookup";
  CleanupSymbol();
  // 18 is the length of "libdiag_nodebug.so", now known because the lookup after CleanupSymbol
  // starts the engine anew.
  EXPECT_EQ(LookupModuleName(fn, buf, sizeof(buf)), 18);
  EXPECT_STREQ(buf, "libdiag_nodebug.so");
  EXPECT_EQ(LookupSymbolName(fn, buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "libdiag_nodebug __unknown__(0):diag_nodebug_function()");
  // Still false although lookups work: the state tells whether the program's own debug information
  // was found, not whether names can be looked up.
  EXPECT_FALSE(IsSymbolInitialized());
}

// Runs the named disabled test of program as a child with extra environment entries; its exit code.
int RunChild(const std::string& program, const char* test, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    // putenv stores the pointer it is given and wants writable text, hence the copies; execl then
    // hands the changed environment to the new program.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::string filter = std::string("--gtest_filter=") + test;
    // The child tests are named DISABLED_ so that a normal run skips them; the flag lets them run
    // here, and the filter picks the one wanted.
    execl(program.c_str(), program.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and buffered output that the
    // fork copied from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, for example 134 for SIGABRT (6), so a
  // crash cannot look like the 0 of a passed test.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string OwnProgram() {
  char exe[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it; on failure n is -1 and the
  // result is an empty string.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  exe[n > 0 ? n : 0] = 0;
  return exe;
}

TEST(SymbolLookupStripped, WithoutProgramDebugInformationTheOutcomeIsKept) {
  cvtest::TempDir dir;
  std::string program = OwnProgram();
  std::string copy = dir / "test_diag";
  // Removes debug information but not the symbol table. The quotes keep paths with blanks whole in
  // the shell.
  std::string cmd = "objcopy --strip-debug '" + program + "' '" + copy + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The copy finds the libraries beside it, as the original does.
  std::string bin = program.substr(0, program.rfind('/'));
  for (const char* lib : {"libcvdiag.so", "libcvcommon.so"})
    ASSERT_EQ(symlink((bin + "/" + lib).c_str(), (dir / lib).c_str()), 0);
  // The name must match the child test exactly, because a filter that selects nothing also ends
  // with 0 by default.
  EXPECT_EQ(RunChild(copy, "SymbolLookupStripped.DISABLED_ChildKeepsTheFailedStart", {}), 0);
}

// The symbol search must never leave the machine: a debug-information server named in the
// environment (here a listener on 127.0.0.1) is not asked, even for a library whose debug
// information is not found locally.
TEST(SymbolLookupLocalOnly, DISABLED_ChildLooksUpWithoutLocalDebugFile) {
  void* lib = dlopen((kFixtures + "/libdiag_split.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  char buf[512];
  // The lookup must still succeed from the library's own symbols, which give the name but no file
  // or line.
  ASSERT_EQ(LookupSymbolName(dlsym(lib, "diag_split_function"), buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "libdiag_split __unknown__(0):diag_split_function()");
}

TEST(SymbolLookupLocalOnly, DebugInformationServerIsNeverAsked) {
  // Non-blocking, so that accept below returns -1 at once when nobody has connected instead of
  // hanging the test.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening before the child starts is enough: the kernel completes and queues a connection
  // without accept, so one made by the child is still found after it has ended.
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof(addr);
  // The bind left port 0, so the system chose a free one; it is read back for the address given to
  // the child.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "DEBUGINFOD_URLS=http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // A fresh, empty folder serves as download cache and symbol folder, so no earlier result can
  // answer in place of the server.
  cvtest::TempDir cache;
  EXPECT_EQ(RunChild(OwnProgram(), "SymbolLookupLocalOnly.DISABLED_ChildLooksUpWithoutLocalDebugFile",
                     {url, "DEBUGINFOD_CACHE_PATH=" + cache.path(), "_NT_SYMBOL_PATH=srv*" + cache.path() + "*x"}),
            0);
  int client = accept(listener, nullptr, nullptr);
  EXPECT_LT(client, 0) << "the listener was asked";
  if (client >= 0) close(client);
  close(listener);
}

TEST(SymbolSearchPath, ProgramFolderDotAndLocalSymbolFolder) {
  struct Case {
    const char* program;
    const char* nt_symbol_path;
    const char* expected;
  } cases[] = {
      {"/opt/game/bin32/patcher", nullptr, "/opt/game/bin32/;.;"},
      {"/opt/game/bin32/patcher", "srv*c:\\sym*http://msdl.example/download/symbols", "/opt/game/bin32/;.;c:\\sym"},
      {"/opt/game/bin32/patcher", "srv*/home/u/sym*", "/opt/game/bin32/;.;/home/u/sym"},
      {"/opt/game/bin32/patcher", "only*one", "/opt/game/bin32/;.;"},
      {"/opt/game/bin32/patcher", "/plain/folder", "/opt/game/bin32/;.;"},
      {"patcher", "srv**x", ";.;"},
  };
  // The program's folder keeps its slash, or is empty for a bare "patcher". A symbol folder is
  // added only from between two stars: "only*one" and a plain path add nothing, nor does the empty
  // middle of "srv**x".
  for (const Case& c : cases) {
    char buf[cvdiag::kSearchPathSize];
    size_t n = cvdiag::BuildSymbolSearchPath(buf, sizeof(buf), c.program, c.nt_symbol_path);
    EXPECT_STREQ(buf, c.expected) << c.program << " " << (c.nt_symbol_path ? c.nt_symbol_path : "(unset)");
    EXPECT_EQ(n, strlen(c.expected));
  }
}

TEST(SymbolSearchPath, PartsThatDoNotFitAreLeftOutWhole) {
  std::string long_folder = "/" + std::string(1100, 'a');
  std::string program = long_folder + "/patcher";
  char buf[cvdiag::kSearchPathSize];
  memset(buf, 'x', sizeof(buf));
  cvdiag::BuildSymbolSearchPath(buf, sizeof(buf), program.c_str(), "srv*/sym*x");
  EXPECT_STREQ(buf, ";.;/sym") << "a cut program folder would name another folder";

  std::string symbols = "srv*/" + std::string(1100, 's') + "*x";
  cvdiag::BuildSymbolSearchPath(buf, sizeof(buf), "/opt/patcher", symbols.c_str());
  EXPECT_STREQ(buf, "/opt/;.;");

  char small[8];
  memset(small, 'x', sizeof(small));
  // "/opt/;.;" needs nine bytes with its terminator, ";.;" four; with a size of 5 the folder is
  // dropped and the rest kept.
  cvdiag::BuildSymbolSearchPath(small, 5, "/opt/patcher", nullptr);
  EXPECT_STREQ(small, ";.;");
  EXPECT_EQ(small[5], 'x');

  // Splitting drops the empty piece between the two semicolons and the slash at the end of
  // "/opt/".
  EXPECT_EQ(cvdiag::SplitSearchPath("/opt/;.;;c:\\sym"), (std::vector<std::string>{"/opt", ".", "c:\\sym"}));
}

TEST(SymbolNames, UndecoratedWithoutParameters) {
  struct Case {
    const char* symbol;
    const char* expected;
  } cases[] = {
      {"diag_nodebug_function", "diag_nodebug_function"},
      {"main", "main"},
      {"__libc_start_main@@GLIBC_2.34", "__libc_start_main"},
      {"_ZN8PatchApp8SetStateEi", "PatchApp::SetState"},
      {"_ZNK4Data8GetValueEv", "Data::GetValue"},
      {"_ZN12_GLOBAL__N_110Level3CallEv", "(anonymous namespace)::Level3Call"},
      {"_Z3maxIiET_S0_S0_", "max<int>"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back"},
      {"_ZN3FoocvbEv", "Foo::operator bool"},
      {"_ZN3FooclEv", "Foo::operator()"},
      {"_Znwm", "operator new"},
      {"_ZZ4mainENKUlvE_clEv", "main::{lambda()#1}::operator()"},
  };
  // Parameters, return type, a trailing const and the "@@" version go, while template arguments
  // stay. The parentheses of operator() belong to the name: "Foo::operator()()" loses just the
  // last pair.
  for (const Case& c : cases) EXPECT_EQ(cvdiag::UndecoratedName(c.symbol), c.expected) << c.symbol;
}

}  // namespace
