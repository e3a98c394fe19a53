// The symbol core over libdw: module reports, local debug-file search, symbol and line lookups.
#include "diag/symbols/symbol_core.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace cvdiag {

namespace {

// The folders the debug-file search looks in. One session at a time per process uses it (the
// library serialises its sessions; the reporter has one), and libdw asks for debug files lazily
// while the session lives, so the list lives beside the session, not in a call.
std::vector<std::string> g_search_folders;

std::string BaseName(const char* path) {
  if (path == nullptr) return std::string();
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? std::string(slash + 1) : std::string(path);
}

// A line table may name a source file relative to its compile unit's folder (builds that pass
// relative paths to the compiler, as compiler caches do); a report then names the file as it
// stands on the build machine.
std::string SourcePath(Dwfl_Line* line, const char* file) {
  if (file[0] == '/') return file;
  Dwarf_Die* cu = dwfl_linecu(line);
  Dwarf_Attribute attr;
  const char* dir = cu != nullptr ? dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attr)) : nullptr;
  if (dir == nullptr || dir[0] != '/') return file;
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

// The build ID of an ELF file; empty when it has none.
std::string BuildIdOf(Elf* elf) {
  const void* id = nullptr;
  ssize_t n = dwelf_elf_gnu_build_id(elf, &id);
  return n > 0 ? std::string(static_cast<const char*>(id), static_cast<size_t>(n)) : std::string();
}

bool HasDebugInfo(Elf* elf) {
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return false;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type == SHT_NOBITS) continue;
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    if (name != nullptr && strcmp(name, ".debug_info") == 0) return true;
  }
  return false;
}

// Opens candidate when it is a debug file for a module with build ID want (any, when want is
// empty): it must carry DWARF and, when both have one, the same build ID.
int OpenDebugCandidate(const std::string& candidate, const std::string& want, const char* module_file) {
  if (module_file != nullptr) {
    struct stat a, b;
    if (stat(candidate.c_str(), &a) == 0 && stat(module_file, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      return -1;  // the module's own file: its DWARF, if any, was already looked at
  }
  int fd = open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  bool ok = elf != nullptr && HasDebugInfo(elf);
  if (ok && !want.empty()) {
    std::string have = BuildIdOf(elf);
    ok = have.empty() || have == want;
  }
  if (elf != nullptr) elf_end(elf);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Separate debug files, from local folders only: the search path's folders (the debug link name,
// then "<file>.debug" and the file's own name), the module's folder with its ".debug" subfolder,
// and the system's build-ID tree. libdw's standard search would also ask a debug-information
// server named by DEBUGINFOD_URLS; this one never does.
int FindDebugInfo(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, const char* file_name, const char* debuglink_file,
                  GElf_Word, char** debuginfo_file_name) {
  std::string want;
  const unsigned char* id = nullptr;
  GElf_Addr id_vaddr = 0;
  int id_len = dwfl_module_build_id(mod, &id, &id_vaddr);
  if (id_len > 0) want.assign(reinterpret_cast<const char*>(id), static_cast<size_t>(id_len));

  std::string base = BaseName(file_name);
  std::vector<std::string> names;
  if (debuglink_file != nullptr && debuglink_file[0] != 0) names.push_back(debuglink_file);
  if (!base.empty()) {
    names.push_back(base + ".debug");
    names.push_back(base);
  }
  std::vector<std::string> candidates;
  for (const std::string& folder : g_search_folders) {
    for (const std::string& n : names) candidates.push_back(folder + "/" + n);
  }
  if (file_name != nullptr && debuglink_file != nullptr && debuglink_file[0] != 0) {
    std::string dir(file_name);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    candidates.push_back(dir + "/" + debuglink_file);
    candidates.push_back(dir + "/.debug/" + debuglink_file);
  }
  if (id_len > 1) {
    static const char kHex[] = "0123456789abcdef";
    std::string path = "/usr/lib/debug/.build-id/";
    path += kHex[id[0] >> 4];
    path += kHex[id[0] & 15];
    path += '/';
    for (int i = 1; i < id_len; ++i) {
      path += kHex[id[i] >> 4];
      path += kHex[id[i] & 15];
    }
    candidates.push_back(path + ".debug");
  }
  for (const std::string& c : candidates) {
    int fd = OpenDebugCandidate(c, want, file_name);
    if (fd >= 0) {
      *debuginfo_file_name = strdup(c.c_str());
      return fd;
    }
  }
  return -1;
}

// Modules of a core file are found by the names the core's file note gives, checked against the
// build IDs kept in the dump; nothing is fetched from elsewhere.
int FindCoreElf(Dwfl_Module* mod, void**, const char* modname, Dwarf_Addr, char** file_name, Elf** elfp) {
  if (modname == nullptr || modname[0] != '/') return -1;
  int fd = open(modname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr) {
    close(fd);
    return -1;
  }
  const unsigned char* id = nullptr;
  GElf_Addr vaddr = 0;
  int id_len = dwfl_module_build_id(mod, &id, &vaddr);
  if (id_len > 0) {
    std::string have = BuildIdOf(elf);
    if (!have.empty() && have != std::string(reinterpret_cast<const char*>(id), static_cast<size_t>(id_len))) {
      elf_end(elf);
      close(fd);
      return -1;
    }
  }
  *file_name = strdup(modname);
  *elfp = elf;
  return fd;
}

int NoElf(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) { return -1; }

const Dwfl_Callbacks kSelfCallbacks = {NoElf, FindDebugInfo, dwfl_offline_section_address, nullptr};
const Dwfl_Callbacks kCoreCallbacks = {FindCoreElf, FindDebugInfo, dwfl_offline_section_address, nullptr};

struct ReportState {
  Dwfl* dwfl;
  const char* program_path;
  Dwfl_Module* program;
};

int ReportObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* state = static_cast<ReportState*>(data);
  const char* path = info->dlpi_name;
  bool is_program = path == nullptr || path[0] == 0;
  if (is_program) path = state->program_path;
  if (path == nullptr || path[0] != '/') return 0;  // the vDSO and objects without a file
  std::string name = BaseName(path);
  Dwfl_Module* mod = dwfl_report_elf(state->dwfl, name.c_str(), path, -1, info->dlpi_addr, false);
  if (is_program && state->program == nullptr) state->program = mod;
  return 0;
}

// The module name as the crash texts show it: the file name without its last extension.
std::string ModuleDisplayName(Dwfl_Module* mod) {
  const char* modname = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string name = BaseName(modname);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.size() > 31) name.resize(31);
  return name;
}

}  // namespace

size_t BuildSymbolSearchPath(char* buf, size_t size, const char* program_path, const char* nt_symbol_path) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = 0;
  size_t used = 0;
  auto append = [&](const char* text, size_t len) {
    if (used + len + 1 > size) return false;  // left out whole: a cut folder would name another one
    memcpy(buf + used, text, len);
    used += len;
    buf[used] = 0;
    return true;
  };
  if (program_path != nullptr) {
    const char* slash = strrchr(program_path, '/');
    if (slash != nullptr) append(program_path, static_cast<size_t>(slash - program_path) + 1);
  }
  append(";.;", 3);
  if (nt_symbol_path != nullptr) {
    const char* first = strchr(nt_symbol_path, '*');
    const char* second = first != nullptr ? strchr(first + 1, '*') : nullptr;
    if (second != nullptr) append(first + 1, static_cast<size_t>(second - first - 1));
  }
  return used;
}

std::vector<std::string> SplitSearchPath(const char* path) {
  std::vector<std::string> out;
  if (path == nullptr) return out;
  std::string cur;
  for (const char* p = path;; ++p) {
    if (*p == ';' || *p == 0) {
      while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

std::string UndecoratedName(const char* symbol) {
  if (symbol == nullptr) return std::string();
  // A symbol version ("__libc_start_main@@GLIBC_2.34") is not part of the name.
  std::string plain(symbol);
  size_t at = plain.find('@');
  if (at != std::string::npos && at > 0) plain.resize(at);
  int status = -1;
  char* demangled = abi::__cxa_demangle(plain.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    free(demangled);
    return plain;
  }
  std::string name(demangled);
  free(demangled);

  // Qualifiers behind the parameter list.
  static const char* const kTails[] = {" const", " volatile", " &&", " &", " noexcept"};
  for (bool again = true; again;) {
    again = false;
    for (const char* tail : kTails) {
      size_t n = strlen(tail);
      if (name.size() > n && name.compare(name.size() - n, n, tail) == 0) {
        name.resize(name.size() - n);
        again = true;
      }
    }
  }
  // The parameter list: the last balanced "(...)".
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      else if (name[i] == '(' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  // A return type in front (template functions): cut at the last blank outside brackets that is
  // not part of an operator's name.
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == ')' || c == '>' || c == ']' || c == '}') ++depth;
    else if (c == '(' || c == '<' || c == '[' || c == '{') --depth;
    else if (c == ' ' && depth == 0) {
      static const char kOperator[] = "operator";
      size_t n = sizeof(kOperator) - 1;
      if (i >= n && name.compare(i - n, n, kOperator) == 0) continue;
      name.erase(0, i + 1);
      break;
    }
  }
  return name;
}

std::string FormatSymbolLine(const SymbolLine& line) {
  std::string text = line.module;
  text += ' ';
  text += line.file.empty() ? std::string("__unknown__") : line.file;
  text += '(';
  text += std::to_string(line.file.empty() ? 0 : line.line);
  text += "):";
  text += line.function;
  text += "()";
  return text;
}

SymbolSession::SymbolSession() { elf_version(EV_CURRENT); }

SymbolSession::~SymbolSession() { Close(); }

bool SymbolSession::OpenSelf(const char* search_path) {
  Close();
  g_search_folders = SplitSearchPath(search_path);
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  exe[n > 0 ? n : 0] = 0;
  program_path_ = exe;
  dwfl_ = dwfl_begin(&kSelfCallbacks);
  if (dwfl_ == nullptr) return false;
  dwfl_report_begin(dwfl_);
  ReportState state{dwfl_, program_path_.c_str(), nullptr};
  dl_iterate_phdr(&ReportObject, &state);
  if (dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
    Close();
    return false;
  }
  program_ = state.program;
  return true;
}

bool SymbolSession::OpenCore(const char* core_path, const char* executable, const char* search_path, bool attach) {
  Close();
  g_search_folders = SplitSearchPath(search_path);
  program_path_ = executable != nullptr ? executable : "";
  core_fd_ = open(core_path, O_RDONLY | O_CLOEXEC);
  if (core_fd_ < 0) return false;
  Elf* elf = elf_begin(core_fd_, ELF_C_READ_MMAP, nullptr);
  core_elf_ = elf;
  if (elf == nullptr) {
    Close();
    return false;
  }
  dwfl_ = dwfl_begin(&kCoreCallbacks);
  if (dwfl_ == nullptr) {
    Close();
    return false;
  }
  dwfl_report_begin(dwfl_);
  int found = dwfl_core_file_report(dwfl_, elf, program_path_.empty() ? nullptr : program_path_.c_str());
  if (dwfl_report_end(dwfl_, nullptr, nullptr) != 0 || found < 0) {
    Close();
    return false;
  }
  if (attach) {
    core_pid_ = dwfl_core_file_attach(dwfl_, elf);
    if (core_pid_ < 0) core_pid_ = 0;
  }
  // The program's module: the one whose file is the executable.
  struct Find {
    const std::string* path;
    Dwfl_Module* found;
  } find{&program_path_, nullptr};
  dwfl_getmodules(
      dwfl_,
      [](Dwfl_Module* mod, void**, const char* name, Dwarf_Addr, void* arg) -> int {
        auto* f = static_cast<Find*>(arg);
        const char* main_file = nullptr;
        dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, nullptr);
        if ((name != nullptr && *f->path == name) || (main_file != nullptr && *f->path == main_file)) {
          f->found = mod;
          return DWARF_CB_ABORT;
        }
        return DWARF_CB_OK;
      },
      &find, 0);
  program_ = find.found;
  return true;
}

pid_t SymbolSession::AttachCoreThreads() {
  if (dwfl_ == nullptr || core_elf_ == nullptr) return 0;
  if (core_pid_ == 0) {
    core_pid_ = dwfl_core_file_attach(dwfl_, static_cast<Elf*>(core_elf_));
    if (core_pid_ < 0) core_pid_ = 0;
  }
  return core_pid_;
}

void SymbolSession::Close() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
  dwfl_ = nullptr;
  program_ = nullptr;
  if (core_elf_ != nullptr) elf_end(static_cast<Elf*>(core_elf_));
  core_elf_ = nullptr;
  if (core_fd_ >= 0) close(core_fd_);
  core_fd_ = -1;
  core_pid_ = 0;
}

bool SymbolSession::ProgramHasDebugInfo() {
  if (program_ == nullptr) return false;
  Dwarf_Addr bias = 0;
  return dwfl_module_getdwarf(program_, &bias) != nullptr;
}

bool SymbolSession::ModuleFileName(uint64_t address, std::string* name) {
  if (dwfl_ == nullptr) return false;
  Dwfl_Module* mod = dwfl_addrmodule(dwfl_, address);
  if (mod == nullptr) return false;
  const char* main_file = nullptr;
  const char* modname = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, nullptr);
  std::string base = BaseName(main_file != nullptr ? main_file : modname);
  if (base.empty()) return false;
  *name = base;
  return true;
}

bool SymbolSession::Lookup(uint64_t address, SymbolLine* out) {
  if (dwfl_ == nullptr) return false;
  Dwfl_Module* mod = dwfl_addrmodule(dwfl_, address);
  if (mod == nullptr) return false;
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* name = dwfl_module_addrinfo(mod, address, &offset, &sym, nullptr, nullptr, nullptr);
  if (name == nullptr) return false;
  out->module = ModuleDisplayName(mod);
  out->function = UndecoratedName(name);
  out->file.clear();
  out->line = 0;
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, address)) {
    int lineno = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (file != nullptr) {
      out->file = SourcePath(line, file);
      out->line = lineno;
    }
  }
  return true;
}

}  // namespace cvdiag
