// Notes of the crash dump, read with libelf.
#include "diag/crashreport/dump_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/procfs.h>
#include <sys/user.h>
#include <unistd.h>

#include <cstring>

#include "common/crash/crash_dump_note.h"
#include "common/crash/crash_dump_writer.h"

namespace {

// Fills a CrashDump from the notes of an ELF core file. ReadCrashDump walks the PT_NOTE segments,
// takes registers from a thread status note and hands the crash handler's note to ReadOwnNote,
// which splits it into keyed records. The text pointers in facts are set last, once the strings
// they point into no longer change. Success needs both the registers and a fault record.
void ReadOwnNote(const char* p, size_t size, CrashDump* out, bool* have_fault) {
  size_t at = 0;
  // A record is a 4-byte key, a 4-byte length and the value, padded to a multiple of 4. The memcpy
  // calls avoid any demand on alignment.
  while (at + 8 <= size) {
    uint32_t key, len;
    memcpy(&key, p + at, 4);
    memcpy(&len, p + at + 4, 4);
    at += 8;
    // Comparing with the bytes left, rather than adding len to at, cannot overflow. A record that
    // is cut short ends the reading; earlier ones stay in out.
    if (len > size - at) break;
    const char* v = p + at;
    switch (key) {
      case CV_CRASH_NOTE_TIME:
        if (len == 8) memcpy(&out->time, v, 8);
        break;
      case CV_CRASH_NOTE_PROGRAM_NAME: out->program_name.assign(v, len); break;
      case CV_CRASH_NOTE_PROGRAM_PATH: out->program_path.assign(v, len); break;
      case CV_CRASH_NOTE_CRASH_NAME: out->crash_name.assign(v, len); break;
      case CV_CRASH_NOTE_STATUS: out->status.assign(v, len); break;
      case CV_CRASH_NOTE_UI_LAST_CALL: out->ui_last_call.assign(v, len); break;
      case CV_CRASH_NOTE_UI_REMOVED_WIDGET: out->ui_removed_widget.assign(v, len); break;
      case CV_CRASH_NOTE_LAST_BUILD_LIGHT: out->last_build_light.assign(v, len); break;
      case CV_CRASH_NOTE_FAULT:
        // Another length leaves have_fault unset, which makes ReadCrashDump fail unless a
        // different fault record fits.
        if (len == sizeof(CvCrashNoteFault)) {
          CvCrashNoteFault f;
          memcpy(&f, v, sizeof(f));
          out->facts.error_code = f.error_code;
          out->facts.fault_address = f.fault_address;
          out->facts.cs = static_cast<uint16_t>(f.cs);
          out->facts.stack_overflow = f.stack_overflow != 0;
          out->facts.signal = f.signal;
          out->facts.si_code = f.si_code;
          out->tid = f.tid;
          out->pid = f.pid;
          *have_fault = true;
        }
        break;
      // Unknown keys are skipped by their length.
      default: break;
    }
    // A length of 5 advances by 5 + 3 = 8, a length of 8 by 8 alone. Passing the end is harmless,
    // as the loop condition then fails.
    at += len + (len % 4 ? 4 - len % 4 : 0);
  }
}

// Relies on pr_reg having the same layout as user_regs_struct, as on x86-64 Linux.
void ReadRegisters(const elf_prstatus& st, CvCrashFacts& f) {
  const auto* r = reinterpret_cast<const user_regs_struct*>(&st.pr_reg);
  f.rax = r->rax, f.rbx = r->rbx, f.rcx = r->rcx, f.rdx = r->rdx, f.rsi = r->rsi, f.rdi = r->rdi;
  f.rbp = r->rbp, f.rsp = r->rsp, f.rip = r->rip, f.eflags = r->eflags;
  f.r8 = r->r8, f.r9 = r->r9, f.r10 = r->r10, f.r11 = r->r11, f.r12 = r->r12, f.r13 = r->r13, f.r14 = r->r14, f.r15 = r->r15;
}

}  // namespace

// A false result can leave out partly filled.
bool ReadCrashDump(const char* path, CrashDump* out) {
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  bool have_registers = false, have_fault = false;
  size_t phnum = 0;
  if (elf != nullptr && elf_kind(elf) == ELF_K_ELF && elf_getphdrnum(elf, &phnum) == 0) {
    for (size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_NOTE) continue;
      Elf_Data* data = elf_getdata_rawchunk(elf, static_cast<int64_t>(ph.p_offset), ph.p_filesz, ELF_T_NHDR);
      if (data == nullptr) continue;
      size_t offset = 0, name_at = 0, desc_at = 0;
      GElf_Nhdr nh;
      // gelf_getnote returns the offset of the next note, or 0 when there is none or it is
      // malformed.
      while ((offset = gelf_getnote(data, offset, &nh, &name_at, &desc_at)) > 0) {
        const char* name = static_cast<const char*>(data->d_buf) + name_at;
        const char* desc = static_cast<const char*>(data->d_buf) + desc_at;
        // The name size of 5 counts the terminating zero of "CORE". Only the first matching status
        // note is used, so those of further threads do not replace its registers.
        if (nh.n_namesz == 5 && memcmp(name, "CORE", 5) == 0 && nh.n_type == NT_PRSTATUS &&
            nh.n_descsz == sizeof(elf_prstatus) && !have_registers) {
          elf_prstatus st;
          memcpy(&st, desc, sizeof(st));
          ReadRegisters(st, out->facts);
          have_registers = true;
        } else if (nh.n_namesz == sizeof(kCvCrashNoteName) && memcmp(name, kCvCrashNoteName, nh.n_namesz) == 0 &&
                   nh.n_type == kCvCrashNoteType) {
          ReadOwnNote(desc, nh.n_descsz, out, &have_fault);
        }
      }
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  CvCrashFacts& f = out->facts;
  f.private_bytes = CvCrashPrivateBytes(out->status.data(), out->status.size());
  // These pointers refer to the strings of this very object: a copied CrashDump would still point
  // into the original, and changing a string can leave its pointer dangling.
  f.ui_last_call = out->ui_last_call.data(), f.ui_last_call_size = out->ui_last_call.size();
  f.ui_removed_widget = out->ui_removed_widget.data(), f.ui_removed_widget_size = out->ui_removed_widget.size();
  f.last_build_light = out->last_build_light.data(), f.last_build_light_size = out->last_build_light.size();
  return have_registers && have_fault;
}
