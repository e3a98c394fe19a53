// The crash dump writer: ELF core notes and memory segments, written with pwrite from the signal
// handler.
#include "common/crash/crash_dump_writer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <unistd.h>

#include <asm/prctl.h>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

// Turns the state of a crashed process into a core file that debuggers can read. Reading the
// process comes first: it fills the buffers and parses the maps text into mapping records. Writing
// then picks segments from those records, runs the notes once against a counting sink to learn
// their size, and lays the file out as ELF header, program headers, notes and page-aligned memory.
// Headers and notes pass through the staging buffer, while memory goes straight from its address
// to the file.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kStackBelow = 128;         // bytes below the stack pointer (the red zone)
constexpr uint64_t kStackMax = 256 * 1024;    // at most this much of the crashing stack
constexpr uint32_t kNtFile = 0x46494c45;      // NT_FILE
constexpr uint32_t kNtSiginfo = 0x53494749;   // NT_SIGINFO

// Reads until end of file or a full buffer, because files under /proc report no useful size.
// Longer text is cut, no terminating zero is added, and a file that cannot be opened gives 0,
// which callers take as empty.
size_t ReadWhole(const char* path, char* buf, size_t capacity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  while (used < capacity) {
    ssize_t n = read(fd, buf + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  return used;
}

// Leaves p on the first character that is not a digit: "1a0-" goes 1, 26, 416 and stops on '-'.
// Without a digit the result is 0 and p does not move.
uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint64_t>(d);
    ++p;
  }
  return v;
}

void SkipBlanks(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

void SkipWord(const char*& p, const char* end) {
  while (p < end && *p != ' ' && *p != '\n') ++p;
}

// The path points into the maps text and has no terminating zero, so it is copied to scratch,
// which must hold 4096 bytes.
bool IsElfFile(const char* path, size_t size, char* scratch) {
  if (size == 0 || size >= 4096 || path[0] != '/') return false;
  memcpy(scratch, path, size);
  scratch[size] = 0;
  int fd = open(scratch, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[4] = {0, 0, 0, 0};
  ssize_t n = read(fd, magic, 4);
  close(fd);
  return n == 4 && memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// Sequential output at a file offset through the staging buffer; with fd < 0 it only counts.
class Sink {
 public:
  Sink(int fd, uint64_t offset, char* buf, size_t capacity) : fd_(fd), offset_(offset), buf_(buf), capacity_(capacity) {}
  // Data larger than half the buffer is written directly, after a flush that keeps the bytes in
  // file order. Smaller data fits after at most one flush.
  void Put(const void* data, size_t size) {
    if (fd_ < 0) {
      offset_ += size;
      return;
    }
    if (size > capacity_ / 2) {
      Flush();
      Write(data, size, offset_);
      offset_ += size;
      return;
    }
    if (used_ + size > capacity_) Flush();
    memcpy(buf_ + used_, data, size);
    used_ += size;
  }
  // Pads by the size of the item just put, not by the file position: 5 bytes get 3 zeros, 8 get
  // none. The notes must therefore start at a multiple of 4.
  void Pad4(size_t size) {
    static const char zeros[4] = {0, 0, 0, 0};
    if (size % 4 != 0) Put(zeros, 4 - size % 4);
  }
  void Flush() {
    if (fd_ >= 0 && used_ > 0) Write(buf_, used_, offset_);
    offset_ += used_;
    used_ = 0;
  }
  uint64_t Position() const { return offset_ + used_; }
  bool ok() const { return ok_; }

 private:
  // Goes on after a short write or an interruption. A failure clears ok_ for good, so the caller
  // can test it once at the end instead of after each Put.
  void Write(const void* data, size_t size, uint64_t at) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        return;
      }
      p += n;
      at += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }
  int fd_;
  uint64_t offset_;
  char* buf_;
  size_t capacity_;
  size_t used_ = 0;
  bool ok_ = true;
};

// The name size counts the terminating zero: "CORE" gives 5 bytes, padded to 8. desc_size must
// equal the bytes put afterwards, without the final padding.
void NoteHeader(Sink& s, const char* name, uint32_t type, size_t desc_size) {
  Elf64_Nhdr h;
  h.n_namesz = static_cast<Elf64_Word>(strlen(name) + 1);
  h.n_descsz = static_cast<Elf64_Word>(desc_size);
  h.n_type = type;
  s.Put(&h, sizeof(h));
  s.Put(name, h.n_namesz);
  s.Pad4(h.n_namesz);
}

void Note(Sink& s, const char* name, uint32_t type, const void* desc, size_t size) {
  NoteHeader(s, name, type, size);
  s.Put(desc, size);
  s.Pad4(size);
}

// Must match what Record puts, because the note's header carries the total before the records are
// written. A size of 5 gives 8 + 5 + 3 = 16; an empty text still takes its 8-byte head.
size_t RecordSize(size_t size) { return 8 + size + (size % 4 ? 4 - size % 4 : 0); }

void Record(Sink& s, uint32_t key, const void* data, size_t size) {
  uint32_t head[2] = {key, static_cast<uint32_t>(size)};
  s.Put(head, sizeof(head));
  s.Put(data, size);
  s.Pad4(size);
}

// Takes the registers from the signal frame, as the current ones belong to the handler. It has to
// run in the crashed thread, since the kernel gives the FS base of the calling thread.
void FillPrstatus(elf_prstatus& st, const CvCrashDumpInput& in) {
  memset(&st, 0, sizeof(st));
  st.pr_info.si_signo = in.info->si_signo;
  st.pr_info.si_code = in.info->si_code;
  st.pr_info.si_errno = in.info->si_errno;
  st.pr_cursig = static_cast<short>(in.info->si_signo);
  st.pr_pid = in.tid;
  st.pr_ppid = getppid();
  st.pr_pgrp = getpgrp();
  st.pr_sid = getsid(0);
  const greg_t* g = in.context->uc_mcontext.gregs;
  auto* r = reinterpret_cast<user_regs_struct*>(&st.pr_reg);
  r->r15 = g[REG_R15];
  r->r14 = g[REG_R14];
  r->r13 = g[REG_R13];
  r->r12 = g[REG_R12];
  r->rbp = g[REG_RBP];
  r->rbx = g[REG_RBX];
  r->r11 = g[REG_R11];
  r->r10 = g[REG_R10];
  r->r9 = g[REG_R9];
  r->r8 = g[REG_R8];
  r->rax = g[REG_RAX];
  r->rcx = g[REG_RCX];
  r->rdx = g[REG_RDX];
  r->rsi = g[REG_RSI];
  r->rdi = g[REG_RDI];
  // -1 tells a debugger that the thread was not inside a system call, so it does not try to
  // restart one.
  r->orig_rax = static_cast<unsigned long long>(-1);
  r->rip = g[REG_RIP];
  // The frame packs the selectors into one word, 16 bits each: cs lowest, then gs, then fs.
  r->cs = static_cast<uint64_t>(g[REG_CSGSFS]) & 0xffff;
  r->eflags = g[REG_EFL];
  r->rsp = g[REG_RSP];
  r->ss = 0x2b;  // the user data segment; the signal frame does not keep it
  unsigned long fs_base = 0;
  syscall(SYS_arch_prctl, ARCH_GET_FS, &fs_base);
  r->fs_base = fs_base;
  r->fs = (static_cast<uint64_t>(g[REG_CSGSFS]) >> 32) & 0xffff;
  r->gs = (static_cast<uint64_t>(g[REG_CSGSFS]) >> 16) & 0xffff;
  st.pr_fpvalid = in.context->uc_mcontext.fpregs != nullptr ? 1 : 0;
}

void FillPrpsinfo(elf_prpsinfo& ps, const CvCrashDumpInput& in) {
  memset(&ps, 0, sizeof(ps));
  ps.pr_state = 0;
  ps.pr_sname = 'R';
  ps.pr_uid = getuid();
  ps.pr_gid = getgid();
  ps.pr_pid = in.pid;
  ps.pr_ppid = getppid();
  ps.pr_pgrp = getpgrp();
  ps.pr_sid = getsid(0);
  // The program's name only: its arguments may carry login keys and launch tokens.
  size_t n = in.program_name.size < sizeof(ps.pr_fname) - 1 ? in.program_name.size : sizeof(ps.pr_fname) - 1;
  memcpy(ps.pr_fname, in.program_name.data, n);
  n = in.program_name.size < sizeof(ps.pr_psargs) - 1 ? in.program_name.size : sizeof(ps.pr_psargs) - 1;
  memcpy(ps.pr_psargs, in.program_name.data, n);
}

bool IsFileMapping(const CvCrashMapping& m) { return m.path_size > 0 && m.path[0] == '/'; }

// NT_FILE: count, page size, {start, end, page offset} per file mapping, then the names.
void FileNote(Sink& s, const CvCrashDumpBuffers& b, bool count_only_header, size_t* desc_size) {
  uint64_t count = 0;
  size_t names = 0;
  for (size_t i = 0; i < b.mapping_count; ++i) {
    if (!IsFileMapping(b.mappings[i])) continue;
    ++count;
    names += b.mappings[i].path_size + 1;
  }
  // Two mappings of "/bin/a" give 16 + 2 * 24 + 2 * 7 = 78; the header holds 78 and Pad4 adds 2
  // zeros. The names must follow in the order of the entries, since a reader pairs them by
  // position.
  size_t size = 16 + count * 24 + names;
  *desc_size = size;
  if (count_only_header) return;
  NoteHeader(s, "CORE", kNtFile, size);
  uint64_t head[2] = {count, kPage};
  s.Put(head, sizeof(head));
  for (size_t i = 0; i < b.mapping_count; ++i) {
    const CvCrashMapping& m = b.mappings[i];
    if (!IsFileMapping(m)) continue;
    uint64_t e[3] = {m.start, m.end, m.offset / kPage};
    s.Put(e, sizeof(e));
  }
  static const char zero = 0;
  for (size_t i = 0; i < b.mapping_count; ++i) {
    const CvCrashMapping& m = b.mappings[i];
    if (!IsFileMapping(m)) continue;
    s.Put(m.path, m.path_size);
    s.Put(&zero, 1);
  }
  s.Pad4(size);
}

// Runs twice per dump, first against the counter and then against the file. Both runs must put the
// same number of bytes, so nothing here may depend on the sink.
void WriteNotes(Sink& s, const CvCrashDumpInput& in, const CvCrashDumpBuffers& b) {
  elf_prstatus st;
  FillPrstatus(st, in);
  Note(s, "CORE", NT_PRSTATUS, &st, sizeof(st));
  elf_prpsinfo ps;
  FillPrpsinfo(ps, in);
  Note(s, "CORE", NT_PRPSINFO, &ps, sizeof(ps));
  Note(s, "CORE", kNtSiginfo, in.info, sizeof(siginfo_t));
  if (b.auxv_size > 0) Note(s, "CORE", NT_AUXV, b.auxv, b.auxv_size);
  size_t file_size = 0;
  FileNote(s, b, false, &file_size);
  if (in.context->uc_mcontext.fpregs != nullptr) Note(s, "CORE", NT_FPREGSET, in.context->uc_mcontext.fpregs, 512);

  // The two arrays run in parallel: a text added to one needs its key at the same index in the
  // other.
  const CvCrashText texts[] = {in.program_name, in.program_path, in.crash_name, in.ui_last_call, in.ui_removed_widget,
                               in.last_build_light};
  const uint32_t keys[] = {CV_CRASH_NOTE_PROGRAM_NAME, CV_CRASH_NOTE_PROGRAM_PATH, CV_CRASH_NOTE_CRASH_NAME,
                           CV_CRASH_NOTE_UI_LAST_CALL, CV_CRASH_NOTE_UI_REMOVED_WIDGET, CV_CRASH_NOTE_LAST_BUILD_LIGHT};
  // Each record is a multiple of 4 bytes, so the sum needs no padding after the last one.
  size_t own = RecordSize(sizeof(uint64_t)) + RecordSize(sizeof(CvCrashNoteFault)) + RecordSize(b.status_size);
  for (const CvCrashText& t : texts) own += RecordSize(t.size);
  NoteHeader(s, kCvCrashNoteName, kCvCrashNoteType, own);
  Record(s, CV_CRASH_NOTE_TIME, &in.time, sizeof(in.time));
  Record(s, CV_CRASH_NOTE_FAULT, &in.fault, sizeof(in.fault));
  Record(s, CV_CRASH_NOTE_STATUS, b.status, b.status_size);
  for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) Record(s, keys[i], texts[i].data, texts[i].size);
}

// A segment of memory from start on; it begins at the page start, the bytes below start stay zero.
void AddSegment(CvCrashDumpBuffers& b, size_t& count, uint64_t start, uint64_t size) {
  if (size == 0 || count >= b.segments_capacity) return;
  // A start of 0x7ffe10000fc0 becomes 0x7ffe10000000 with skip 0xfc0, and the size grows by the
  // same 0xfc0, so the end does not move.
  uint64_t skip = start % kPage;
  b.segments[count].start = start - skip;
  b.segments[count].size = size + skip;
  b.segments[count].skip = skip;
  ++count;
}

// The crashing thread's stack: from 128 bytes below the stack pointer up, at most 256 KiB, within
// its mapping, and for the main thread below its argument and environment strings.
void AddStack(CvCrashDumpBuffers& b, size_t& count, const CvCrashDumpInput& in) {
  uint64_t sp = static_cast<uint64_t>(in.context->uc_mcontext.gregs[REG_RSP]);
  uint64_t lo = sp - kStackBelow;
  const CvCrashMapping* m = CvCrashFindMapping(b, sp);
  if (m == nullptr || m->perms[0] != 'r') {
    // An overflow leaves the stack pointer in the guard area: the stack is the readable mapping
    // just above it.
    const CvCrashMapping* above = nullptr;
    for (size_t i = 0; i < b.mapping_count; ++i) {
      const CvCrashMapping& c = b.mappings[i];
      if (c.start > sp && c.start - sp <= 65536 && c.perms[0] == 'r' && (above == nullptr || c.start < above->start))
        above = &c;
    }
    m = above;
    if (m == nullptr) return;
  }
  // With the stack pointer in the guard area or near the mapping's start, lo lies below the
  // mapping.
  if (lo < m->start) lo = m->start;
  uint64_t hi = m->end;
  if (hi - lo > kStackMax) hi = lo + kStackMax;
  // The main thread's id equals the process id. An arg_start of 0, when it could not be found,
  // fails the first comparison and cuts nothing.
  if (in.tid == in.pid && in.arg_start > lo && in.arg_start < hi) hi = in.arg_start;
  AddSegment(b, count, lo, hi - lo);
}

// Copies memory to the file; what cannot be read stays a hole (zeros).
void CopyMemory(int fd, uint64_t address, uint64_t size, uint64_t offset) {
  const uint64_t kChunk = 1 << 20;
  while (size > 0) {
    uint64_t n = size < kChunk ? size : kChunk;
    // The kernel reads the memory here, so an unreadable address gives an error where a copy by
    // the handler would fault again. After a short write the next turn starts at the bad page and
    // steps over it.
    ssize_t w = pwrite(fd, reinterpret_cast<const void*>(address), n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Part of the range is not readable: go on page by page.
      uint64_t step = kPage - (address % kPage);
      if (step > size) step = size;
      address += step;
      offset += step;
      size -= step;
      continue;
    }
    address += static_cast<uint64_t>(w);
    offset += static_cast<uint64_t>(w);
    size -= static_cast<uint64_t>(w);
  }
}

}  // namespace

// Cuts one mapping into all the buffers, the structs first so that they stay aligned. A non-null
// maps_text later shows that the buffers exist.
bool CvCrashDumpBuffers::Make() {
  maps_capacity = 2u << 20;
  mappings_capacity = 32768;
  segments_capacity = mappings_capacity + 1;
  out_capacity = 256u << 10;
  status_capacity = 16u << 10;
  auxv_capacity = 4096;
  size_t total = maps_capacity + mappings_capacity * sizeof(CvCrashMapping) + segments_capacity * sizeof(CvCrashSegment) +
                 out_capacity + status_capacity + auxv_capacity;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  char* c = static_cast<char*>(p);
  mappings = reinterpret_cast<CvCrashMapping*>(c);
  c += mappings_capacity * sizeof(CvCrashMapping);
  segments = reinterpret_cast<CvCrashSegment*>(c);
  c += segments_capacity * sizeof(CvCrashSegment);
  maps_text = c;
  c += maps_capacity;
  out = c;
  c += out_capacity;
  status = c;
  c += status_capacity;
  auxv = c;
  return true;
}

// From "7f10a000-7f10c000 r-xp 00002000 08:01 77 /lib/x.so" come start 0x7f10a000, end 0x7f10c000,
// perms "r-xp", offset 0x2000 and the path. Earlier mapping records become invalid, as their paths
// point into the text overwritten here.
void CvCrashReadProcess(CvCrashDumpBuffers& b) {
  b.maps_size = ReadWhole("/proc/self/maps", b.maps_text, b.maps_capacity);
  b.status_size = ReadWhole("/proc/self/status", b.status, b.status_capacity);
  b.auxv_size = ReadWhole("/proc/self/auxv", b.auxv, b.auxv_capacity);
  b.mapping_count = 0;
  const char* p = b.maps_text;
  const char* end = b.maps_text + b.maps_size;
  while (p < end && b.mapping_count < b.mappings_capacity) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (line_end == nullptr) break;  // a cut last line
    CvCrashMapping& m = b.mappings[b.mapping_count];
    m.start = ParseHex(p, line_end);
    if (p < line_end && *p == '-') ++p;
    m.end = ParseHex(p, line_end);
    SkipBlanks(p, line_end);
    for (int i = 0; i < 4; ++i) m.perms[i] = p + i < line_end ? p[i] : '-';
    m.perms[4] = 0;
    SkipWord(p, line_end);
    SkipBlanks(p, line_end);
    m.offset = ParseHex(p, line_end);
    SkipBlanks(p, line_end);
    SkipWord(p, line_end);  // device
    SkipBlanks(p, line_end);
    SkipWord(p, line_end);  // inode
    SkipBlanks(p, line_end);
    // The path is the whole rest of the line, because a file name may hold blanks.
    m.path = p;
    m.path_size = static_cast<size_t>(line_end - p);
    if (m.end > m.start) ++b.mapping_count;
    p = line_end + 1;
  }
}

const CvCrashMapping* CvCrashFindMapping(const CvCrashDumpBuffers& b, uint64_t address) {
  for (size_t i = 0; i < b.mapping_count; ++i) {
    if (address >= b.mappings[i].start && address < b.mappings[i].end) return &b.mappings[i];
  }
  return nullptr;
}

bool CvWriteCrashDump(int fd, const CvCrashDumpInput& in, CvCrashDumpBuffers& b) {
  char scratch[4096];
  size_t count = 0;
  if (in.full) {
    for (size_t i = 0; i < b.mapping_count; ++i) {
      const CvCrashMapping& m = b.mappings[i];
      bool special = m.path_size > 0 && m.path[0] == '[' &&
                     (memcmp(m.path, "[vvar]", 6) == 0 || memcmp(m.path, "[vsyscall]", 10) == 0);
      if (m.perms[0] == 'r' && m.perms[3] == 'p' && !special) AddSegment(b, count, m.start, m.end - m.start);
    }
  } else {
    for (size_t i = 0; i < b.mapping_count; ++i) {
      const CvCrashMapping& m = b.mappings[i];
      // Offset 0 picks the mapping that holds the file's headers. Opening the file is the costly
      // test, so it comes last.
      if (m.offset != 0 || m.perms[0] != 'r' || !IsFileMapping(m) || !IsElfFile(m.path, m.path_size, scratch)) continue;
      // The first page: ELF and program headers and the build ID, which name the module.
      AddSegment(b, count, m.start, m.end - m.start < kPage ? m.end - m.start : kPage);
    }
    AddStack(b, count, in);
  }

  const uint64_t phnum = count + 1;
  // With 3 segments there are 4 program headers, and the notes start at 64 + 4 * 56 = 288.
  const uint64_t notes_at = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
  // The program headers precede the notes in the file but must state their size, hence the dry
  // run.
  Sink counter(-1, 0, nullptr, 0);
  WriteNotes(counter, in, b);
  const uint64_t notes_size = counter.Position();

  Elf64_Ehdr eh;
  memset(&eh, 0, sizeof(eh));
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof(Elf64_Ehdr);
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = static_cast<Elf64_Half>(phnum < PN_XNUM ? phnum : PN_XNUM);

  Sink s(fd, 0, b.out, b.out_capacity);
  s.Put(&eh, sizeof(eh));
  Elf64_Phdr ph;
  memset(&ph, 0, sizeof(ph));
  ph.p_type = PT_NOTE;
  ph.p_offset = notes_at;
  ph.p_filesz = notes_size;
  ph.p_align = 4;
  s.Put(&ph, sizeof(ph));
  uint64_t at = notes_at + notes_size;
  for (size_t i = 0; i < count; ++i) {
    const CvCrashSegment& g = b.segments[i];
    // File offset and address of a segment must agree modulo the page size, and the address is
    // already a multiple of 4096. An offset of 5000 goes to 8192.
    at = (at + kPage - 1) / kPage * kPage;
    memset(&ph, 0, sizeof(ph));
    ph.p_type = PT_LOAD;
    ph.p_flags = PF_R;
    ph.p_offset = at;
    ph.p_vaddr = g.start;
    ph.p_filesz = g.size;
    ph.p_memsz = g.size;
    ph.p_align = kPage;
    s.Put(&ph, sizeof(ph));
    at += g.size;
  }
  WriteNotes(s, in, b);
  s.Flush();
  bool ok = s.ok();

  // Repeats the arithmetic of the header loop; a change to one must be made in the other, or the
  // headers point at the wrong bytes.
  at = notes_at + notes_size;
  for (size_t i = 0; i < count; ++i) {
    const CvCrashSegment& g = b.segments[i];
    at = (at + kPage - 1) / kPage * kPage;
    CopyMemory(fd, g.start + g.skip, g.size - g.skip, at + g.skip);
    at += g.size;
  }
  // Gives the file its full length even when the last segment ends in a hole.
  if (ftruncate(fd, static_cast<off_t>(at)) != 0) ok = false;
  return ok;
}
