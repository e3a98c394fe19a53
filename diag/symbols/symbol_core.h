// The symbol core over libdw, shared by the diagnostics library (addresses of the running process)
// and the crash reporter (addresses of a crashed process, read from its dump).
//
// A session holds one libdw view of an address space: the running process's loaded objects, or
// the modules named in a core file. It answers which module holds an address and which function,
// file and line cover it. Separate debug files are looked for in a search path of local folders
// only; no debug-information server is ever asked, whatever the environment says.
//
// A session is not thread-safe; its owner serialises the calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct Dwfl Dwfl;
typedef struct Dwfl_Module Dwfl_Module;

namespace cvdiag {

// The size of the search path text; a folder that does not fit is left out whole.
constexpr size_t kSearchPathSize = 1040;

// Builds the search path "<program folder>/;.;<symbol folder>" into buf (at most size bytes with
// the terminator). program_path is the running program's file; nt_symbol_path the value of
// _NT_SYMBOL_PATH (null when unset), whose text between its first two '*' is the local symbol
// folder. A part that does not fit whole is left out. Returns the length written.
size_t BuildSymbolSearchPath(char* buf, size_t size, const char* program_path, const char* nt_symbol_path);

// Splits a search path at ';' into its non-empty folders.
std::vector<std::string> SplitSearchPath(const char* path);

// "ns::Class::Function" from a mangled or plain symbol name: demangled, without the parameter list
// and the qualifiers behind it. Plain C names come back unchanged.
std::string UndecoratedName(const char* symbol);

struct SymbolLine {
  std::string module;    // module name: file name without folder and last extension, at most 31 characters
  std::string function;  // undecorated, without parameters
  std::string file;      // source file; empty without line information
  int line = 0;
};

class SymbolSession {
 public:
  SymbolSession();
  ~SymbolSession();
  SymbolSession(const SymbolSession&) = delete;
  SymbolSession& operator=(const SymbolSession&) = delete;

  // Reports every object the loader has mapped into this process (the program through
  // /proc/self/exe). search_path: folders separated by ';'.
  bool OpenSelf(const char* search_path);
  // Reports the modules of a core file (executable: the crashed program's file); with attach, its
  // threads can be unwound through dwfl().
  bool OpenCore(const char* core_path, const char* executable, const char* search_path, bool attach);
  void Close();
  bool IsOpen() const { return dwfl_ != nullptr; }
  Dwfl* dwfl() const { return dwfl_; }

  // True when the program's module (the first reported for a process, the executable for a core)
  // has DWARF of its own or in a separate debug file found through the search path.
  bool ProgramHasDebugInfo();

  // The file name (no folder) of the module holding address; false when none does.
  bool ModuleFileName(uint64_t address, std::string* name);
  // The symbol covering address; false when there is none.
  bool Lookup(uint64_t address, SymbolLine* out);

  // Makes the threads of the open core file known for unwinding; its pid, 0 on failure.
  pid_t AttachCoreThreads();
  // The pid of the process a core file describes (0 otherwise).
  pid_t core_pid() const { return core_pid_; }

 private:
  Dwfl* dwfl_ = nullptr;
  Dwfl_Module* program_ = nullptr;
  std::string program_path_;
  int core_fd_ = -1;
  void* core_elf_ = nullptr;
  pid_t core_pid_ = 0;
};

// "<module> <file>(<line>):<function>()" as the lookups print it (file "__unknown__" and line 0
// without line information).
std::string FormatSymbolLine(const SymbolLine& line);

}  // namespace cvdiag
