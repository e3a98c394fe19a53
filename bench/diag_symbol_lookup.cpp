// LookupSymbolName on 10,000 code addresses (points inside the common library's functions, as
// return addresses are) against the same lookups straight through libdw and __cxa_demangle with
// the same text made by snprintf (the baseline). Both run warm: debug information loaded once
// beforehand. Target: at most 1.3x.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "diag/symbol_lookup.h"

namespace {

using Clock = std::chrono::steady_clock;
const size_t kAddresses = 10000;

// Points in the middle of every function of the common library's symbol table.
std::vector<void*> CodeAddresses() {
  Dl_info info;
  std::vector<void*> out;
  // The address of one exported function leads to the library's file and load address. An empty
  // result makes main stop with "too few code addresses".
  if (dladdr(reinterpret_cast<void*>(&K7LogFlushToFile), &info) == 0) return out;
  const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  elf_version(EV_CURRENT);
  int fd = open(info.dli_fname, O_RDONLY);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  std::vector<void*> all;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    // Only the full symbol table will do, as it also lists local functions; a library stripped of
    // it yields no addresses.
    if (shdr.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    size_t n = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < n; ++i) {
      GElf_Sym sym;
      gelf_getsym(data, static_cast<int>(i), &sym);
      // Skips undefined symbols (value 0) and functions of 8 bytes or less. Symbol values are
      // relative to the load address: base 0x7f0000000000, value 0x1200 and size 0x40 give
      // 0x7f0000001220, well inside the function as a return address would be.
      if (GELF_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value != 0 && sym.st_size > 8)
        all.push_back(reinterpret_cast<void*>(base + sym.st_value + sym.st_size / 2));
    }
  }
  elf_end(elf);
  close(fd);
  // Repeats the list until it has kAddresses entries: 4,000 functions go in twice, then the first
  // 2,000 once more. The empty check prevents a modulo by zero.
  for (size_t i = 0; !all.empty() && out.size() < kAddresses; ++i) out.push_back(all[i % all.size()]);
  return out;
}

double Library(const std::vector<void*>& addresses, size_t* found) {
  char buf[1024];
  auto t0 = Clock::now();
  size_t hits = 0;
  for (void* a : addresses) hits += static_cast<size_t>(LookupSymbolName(a, buf, sizeof(buf)));
  *found = hits;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A libdwfl session of the benchmark's own on the running process. The session keeps pointers to
// callbacks and, through it, to debuginfo_path, so both are members and live until dwfl_end.
struct Direct {
  Dwfl* dwfl = nullptr;
  Dwfl_Callbacks callbacks{};
  char* debuginfo_path = nullptr;
  Direct() {
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;
    dwfl = dwfl_begin(&callbacks);
    // Reports the modules mapped at this moment, so the library under test must already be loaded
    // when a Direct is built.
    dwfl_linux_proc_report(dwfl, getpid());
    dwfl_report_end(dwfl, nullptr, nullptr);
  }
  ~Direct() { dwfl_end(dwfl); }
};

double Baseline(Direct& d, const std::vector<void*>& addresses, size_t* found) {
  char buf[1024];
  auto t0 = Clock::now();
  size_t hits = 0;
  for (void* a : addresses) {
    Dwarf_Addr addr = reinterpret_cast<uintptr_t>(a);
    Dwfl_Module* mod = dwfl_addrmodule(d.dwfl, addr);
    // An address without a module or a symbol name is skipped and not counted, so the printed
    // "found" figures show whether both sides resolved equally many.
    if (mod == nullptr) continue;
    GElf_Off off;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, addr, &off, &sym, nullptr, nullptr, nullptr);
    if (name == nullptr) continue;
    int status = -1;
    // Fails for names that are not mangled C++, such as C functions; the raw name is then printed.
    // The result is malloc'ed, hence the free below, which accepts null.
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    const char* file = "__unknown__";
    int line = 0;
    if (Dwfl_Line* l = dwfl_module_getsrc(mod, addr)) {
      const char* f = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
      if (f != nullptr) file = f;
    }
    const char* modname = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    snprintf(buf, sizeof(buf), "%s %s(%d):%s()", modname, file, line, status == 0 ? plain : name);
    free(plain);
    ++hits;
  }
  *found = hits;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  // Must come before the first libdwfl lookup: with this variable set, missing debug information
  // could be fetched over the network and distort the times.
  unsetenv("DEBUGINFOD_URLS");
  std::vector<void*> addresses = CodeAddresses();
  if (addresses.size() < kAddresses) {
    fprintf(stderr, "too few code addresses\n");
    return 1;
  }
  Direct direct;
  size_t found_lib = 0, found_base = 0;
  Library(addresses, &found_lib);  // warm: debug information loaded
  Baseline(direct, addresses, &found_base);
  double best_lib = 1e30, best_base = 1e30;
  // Both sides take turns in each round, so a change in machine load touches both, and the fastest
  // round of each is kept.
  for (int round = 0; round < 5; ++round) {
    double l = Library(addresses, &found_lib);
    double b = Baseline(direct, addresses, &found_base);
    if (l < best_lib) best_lib = l;
    if (b < best_base) best_base = b;
  }
  printf("LookupSymbolName, %zu addresses: %.2f ms (%zu found)\n", addresses.size(), best_lib * 1e3, found_lib);
  printf("libdw + __cxa_demangle directly:  %.2f ms (%zu found)\n", best_base * 1e3, found_base);
  printf("ratio: %.2fx (target at most 1.3x)\n", best_lib / best_base);
  return 0;
}
