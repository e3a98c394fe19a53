// Unwinding of the crashed thread with libdw: its own reading of the core's threads, or, after a
// call through a bad pointer, thread callbacks over the dump's registers and memory segments.
#include "diag/crashreport/stack_walk.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>

namespace {

struct Segment {
  uint64_t vaddr;
  uint64_t size;
  uint64_t offset;
};

struct WalkState {
  int fd = -1;
  std::vector<Segment> segments;
  const CrashDump* dump = nullptr;
  uint64_t pc = 0;
  uint64_t sp = 0;
  bool from_caller = false;  // the initial state is the caller of a bad call
  bool thread_given = false;
};

bool ReadMemory(WalkState* s, uint64_t address, void* out, size_t size) {
  for (const Segment& g : s->segments) {
    if (address >= g.vaddr && address - g.vaddr + size <= g.size)
      return pread(s->fd, out, size, static_cast<off_t>(g.offset + (address - g.vaddr))) == static_cast<ssize_t>(size);
  }
  return false;
}

pid_t NextThread(Dwfl*, void* arg, void** thread_arg) {
  auto* s = static_cast<WalkState*>(arg);
  if (s->thread_given) return 0;
  s->thread_given = true;
  *thread_arg = s;
  return s->dump->tid;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  return ReadMemory(static_cast<WalkState*>(arg), address, result, sizeof(*result));
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* arg) {
  auto* s = static_cast<WalkState*>(arg);
  const CvCrashFacts& f = s->dump->facts;
  // DWARF register numbers of x86-64: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8..r15.
  Dwarf_Word regs[16] = {f.rax, f.rdx, f.rcx, f.rbx, f.rsi, f.rdi, f.rbp, s->sp,
                         f.r8,  f.r9,  f.r10, f.r11, f.r12, f.r13, f.r14, f.r15};
  if (!dwfl_thread_state_registers(thread, 0, 16, regs)) return false;
  dwfl_thread_state_register_pc(thread, s->pc);
  return true;
}

const Dwfl_Thread_Callbacks kCallbacks = {NextThread, nullptr, MemoryRead, SetInitialRegisters, nullptr, nullptr};

struct Collect {
  std::vector<StackFrame>* frames;
  size_t max;
  bool first_is_return;
};

int OnFrame(Dwfl_Frame* state, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
  if (c->first_is_return) {
    activation = false;
    c->first_is_return = false;
  }
  c->frames->push_back({pc, activation ? pc : pc - 1});
  return c->frames->size() >= c->max ? DWARF_CB_ABORT : DWARF_CB_OK;
}

}  // namespace

std::vector<StackFrame> WalkCrashedStack(cvdiag::SymbolSession& session, const std::string& dump_path,
                                         const CrashDump& dump, size_t max_frames) {
  std::vector<StackFrame> frames;
  const uint64_t rip = dump.facts.rip;
  WalkState s;
  s.dump = &dump;
  s.pc = rip;
  s.sp = dump.facts.rsp;
  s.fd = open(dump_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd >= 0) {
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(s.fd, ELF_C_READ_MMAP, nullptr);
    size_t phnum = 0;
    if (elf != nullptr && elf_getphdrnum(elf, &phnum) == 0) {
      for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) != nullptr && ph.p_type == PT_LOAD)
          s.segments.push_back({ph.p_vaddr, ph.p_filesz, ph.p_offset});
      }
    }
    if (elf != nullptr) elf_end(elf);
  }

  bool walked = false;
  if (session.IsOpen() && dwfl_addrmodule(session.dwfl(), rip) != nullptr && session.AttachCoreThreads() > 0) {
    // The ordinary case: libdw's own reading of the core's threads.
    Collect c{&frames, max_frames, false};
    dwfl_getthread_frames(session.dwfl(), dump.tid, &OnFrame, &c);
    walked = true;
  } else if (session.IsOpen() && s.fd >= 0) {
    // libdw cannot unwind from an address outside every module; the walk starts from the caller,
    // with the registers and stack of the dump given by these callbacks.
    if (dwfl_addrmodule(session.dwfl(), rip) == nullptr) {
      // A call through a bad pointer: the return address is on top of the stack.
      uint64_t ret = 0;
      if (ReadMemory(&s, s.sp, &ret, sizeof(ret))) {
        frames.push_back({rip, rip});
        s.pc = ret;
        s.sp += 8;
        s.from_caller = true;
      }
    }
    if (dwfl_attach_state(session.dwfl(), nullptr, dump.tid, &kCallbacks, &s)) {
      Collect c{&frames, max_frames, s.from_caller};
      dwfl_getthread_frames(session.dwfl(), dump.tid, &OnFrame, &c);
      walked = true;
    }
  }
  if (s.fd >= 0) close(s.fd);
  if (!walked && frames.empty()) frames.push_back({rip, rip});
  if (frames.empty()) frames.push_back({rip, rip});
  return frames;
}
