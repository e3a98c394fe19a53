// Crash text lines; async-signal-safe (see the header).
#include "common/crash/crash_text.h"

#include "common/crash/crash_internal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

// Turns the facts of a crash into stamped text lines on a file descriptor. The signal and its
// si_code are mapped to an exception code, which picks the name from a constant table and decides
// whether a memory description follows. A line is built in the writer's own buffer between Begin
// and End, and only End writes it out. The head, the frame addresses and the tail have to be
// called in that order, since each appends its lines at once. The parser of the process status
// text works apart from the writer and returns -1 for unknown, as the facts do.
struct CodeName {
  uint32_t code;
  const char* name;
};

// Searched from top to bottom by CvCrashExceptionName. A code without a row, such as the one for
// SIGABRT, is named "Unknown".
const CodeName kNames[] = {
    {0x80000001u, "EXCEPTION_GUARD_PAGE"},
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003u, "EXCEPTION_BREAKPOINT"},
    {0x80000004u, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
};

constexpr uint32_t kAccessViolation = 0xC0000005u;
constexpr uint32_t kStackOverflow = 0xC00000FDu;
// What an abort reports on the system the texts come from: a fatal application exit.
constexpr uint32_t kFatalAppExit = 0x40000015u;

size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

// The signal picks the group and si_code the member within it; an unlisted signal gives 0, which
// has no name in the table.
uint32_t CvCrashExceptionCode(const CvCrashFacts& f) {
  switch (f.signal) {
    case SIGSEGV:
      // Both cases arrive as SIGSEGV, so only the caller's stack_overflow flag tells them apart.
      return f.stack_overflow ? kStackOverflow : kAccessViolation;
    case SIGBUS:
      return f.si_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGFPE:
      switch (f.si_code) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTINV: return 0xC0000090u;
        case FPE_FLTSUB: return 0xC000008Cu;
        // A SIGFPE with any other si_code is reported as an invalid operation, the same code as
        // FPE_FLTINV.
        default: return 0xC0000090u;
      }
    case SIGILL:
      return f.si_code == ILL_PRVOPC || f.si_code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    case SIGTRAP:
      return f.si_code == TRAP_TRACE ? 0x80000004u : 0x80000003u;
    case SIGABRT:
      return kFatalAppExit;
    default:
      return 0;
  }
}

const char* CvCrashExceptionName(uint32_t code) {
  for (const CodeName& n : kNames) {
    if (n.code == code) return n.name;
  }
  return "Unknown";
}

const char* CvCrashSignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "SIG?";
  }
}

void CvCrashTextWriter::Begin() {
  // The modulo keeps the hours within 0 to 23, so every part fits the two digits the stamp has for
  // it. For example 45296 gives 12, 34 and 56, stamped as "12:34:56> ".
  unsigned s = seconds_of_day_ % 86400u;
  char stamp[] = "00:00:00> ";
  unsigned parts[3] = {s / 3600, s / 60 % 60, s % 60};
  for (int i = 0; i < 3; ++i) {
    // Each part starts three characters after the last, which leaves the colons of the template in
    // place.
    stamp[i * 3] = static_cast<char>('0' + parts[i] / 10);
    stamp[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
  }
  used_ = 0;
  Str(stamp);
}

CvCrashTextWriter& CvCrashTextWriter::Bytes(const char* text, size_t size) {
  if (text == nullptr) return *this;
  // This cannot wrap below zero: appends stop at kLineSize - 1 and End resets the count. With 4090
  // bytes used, room is 5, so a text of 10 bytes loses its second half.
  size_t room = kLineSize - 1 - used_;  // one byte kept for the line feed
  size_t n = size < room ? size : room;
  for (size_t i = 0; i < n; ++i) line_[used_ + i] = text[i];
  used_ += n;
  return *this;
}

CvCrashTextWriter& CvCrashTextWriter::Str(const char* text) { return text != nullptr ? Bytes(text, Length(text)) : *this; }

// Digits are stored from the right end of the buffer, and the do loop gives zero one digit. For
// 0x2a with 4 digits, 'a' and '2' go to places 16 and 15, zeros to 14 and 13, and "002a" is
// appended from place 13. Padding stops at 16 digits.
CvCrashTextWriter& CvCrashTextWriter::Hex(uint64_t value, int digits, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[17];
  int n = 0;
  do {
    buf[16 - n++] = set[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n < digits && n < 16) buf[16 - n++] = '0';
  return Bytes(buf + 17 - n, static_cast<size_t>(n));
}

CvCrashTextWriter& CvCrashTextWriter::Dec(int64_t value) {
  char buf[24];
  int n = 0;
  bool negative = value < 0;
  // The negation is done unsigned because the smallest int64_t has no positive counterpart; its
  // magnitude of 2^63 still fits in v.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    buf[23 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) buf[23 - n++] = '-';
  return Bytes(buf + 24 - n, static_cast<size_t>(n));
}

void CvCrashTextWriter::End() {
  // Bytes holds one place back, so the line feed fits even when the line was cut.
  line_[used_++] = '\n';
  CvCrashWriteAll(fd_, line_, used_);
  used_ = 0;
}

void CvWriteCrashTextHead(CvCrashTextWriter& w, const CvCrashFacts& f, bool symbols_ok) {
  const uint32_t code = CvCrashExceptionCode(f);
  w.Line("<CRITICAL EXCEPTION>");
  w.Begin();
  w.Str("Exception Code: 0x").Hex(code, 8, true);
  w.End();
  w.Begin();
  w.Str("Exception Addr: 0x").Hex(f.cs, 4, true).Str(":0x").Ptr(f.rip);
  w.End();
  w.Begin();
  // The description stays within one Begin and End, so the lines after these inner breaks carry no
  // time stamp.
  w.Str("Exception Description: ").Str(CvCrashExceptionName(code)).Str("\r\n");
  if (code == kAccessViolation || code == kStackOverflow) {
    // The fetch bit is tested before the write bit. An error code of 0x14 gives "executed", 0x6
    // gives "written" and 0x4 gives "read".
    if (f.error_code & 0x10) {
      // An instruction fetch: a call through a bad pointer, not a write.
      w.Str("Attempt to execute code at address 0x").Ptr(f.fault_address).Str("\r\nThe memory could not be \"executed\"");
    } else if (f.error_code & 0x2) {
      w.Str("Attempt to write data to address 0x").Ptr(f.fault_address).Str("\r\nThe memory could not be \"written\"");
    } else {
      w.Str("Attempt to read from address 0x").Ptr(f.fault_address).Str("\r\nThe memory could not be \"read\"");
    }
  }
  w.End();
  w.Begin();
  w.Str("Signal: ").Str(CvCrashSignalName(f.signal)).Str(", code ").Dec(f.si_code);
  w.End();
  // The diagnostic texts are appended by size and need no terminating zero. Title and text share
  // one line buffer, so a long text is cut at its end.
  if (f.ui_last_call_size > 0) {
    w.Begin();
    w.Str("UI last call method : \n").Bytes(f.ui_last_call, f.ui_last_call_size).Str("\n");
    w.End();
  }
  if (f.ui_removed_widget_size > 0) {
    w.Begin();
    w.Str("UI removed last widget info: \n").Bytes(f.ui_removed_widget, f.ui_removed_widget_size).Str("\n");
    w.End();
  }
  if (f.last_build_light_size > 0) {
    w.Begin();
    w.Str("last build light : \n").Bytes(f.last_build_light, f.last_build_light_size).Str("\n");
    w.End();
  }
  // Zero is still printed; only a negative value counts as unknown. The shift rounds down to whole
  // units of 1048576 bytes.
  if (f.private_bytes >= 0) {
    w.Begin();
    w.Str("Virtual Memory Usage: ").Dec(f.private_bytes >> 20).Str("Mb");
    w.End();
  }
  if (!symbols_ok) w.Line("Cannot Initialize Symbol Engine!");

  w.Line("Dumping X64 registers");
  w.Begin();
  w.Str("rax=").Ptr(f.rax).Str(" rbx=").Ptr(f.rbx).Str(" rcx=").Ptr(f.rcx).Str(" rdx=").Ptr(f.rdx).Str(" rsi=").Ptr(f.rsi);
  w.End();
  w.Begin();
  w.Str("rdi=").Ptr(f.rdi).Str(" rip=").Ptr(f.rip).Str(" rsp=").Ptr(f.rsp).Str(" rbp=").Ptr(f.rbp);
  w.End();
  w.Begin();
  w.Str("r8=").Ptr(f.r8).Str(" r9=").Ptr(f.r9).Str(" r10=").Ptr(f.r10).Str(" r11=").Ptr(f.r11);
  w.End();
  w.Begin();
  w.Str("r12=").Ptr(f.r12).Str(" r13=").Ptr(f.r13).Str(" r14=").Ptr(f.r14).Str(" r15=").Ptr(f.r15);
  w.End();
  // Only appends to the line already begun, hence the leading space in every name but the first.
  auto flag = [&](const char* name, uint64_t mask) { w.Str(name).Str((f.eflags & mask) ? "true" : "false"); };
  w.Begin();
  flag("CF=", 0x1);
  flag(" PF=", 0x4);
  flag(" ZF=", 0x40);
  flag(" SF=", 0x80);
  flag(" OF=", 0x800);
  w.End();
  static const char kRule[] = "=============================================================================";
  // sizeof counts the terminating zero too, hence 78.
  static_assert(sizeof(kRule) == 78, "a rule of 77 '='");
  w.Line(kRule);
  w.Line("Starting stack-walking");
}

void CvWriteCrashFrameAddress(CvCrashTextWriter& w, uint64_t pc) {
  w.Begin();
  w.Str("function=0x").Ptr(pc);
  w.End();
}

void CvWriteCrashTextTail(CvCrashTextWriter& w) {
  w.Line("Ended stack-walking...");
  w.Line("=============================================================================");
}

// The text is bounded by size and need not end in a zero.
int64_t CvCrashPrivateBytes(const char* status, size_t size) {
  int64_t total = 0;
  bool found = false;
  const char* p = status;
  const char* end = status + size;
  while (p < end) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // A last line without a line feed runs to the end of the text.
    if (line_end == nullptr) line_end = end;
    size_t n = static_cast<size_t>(line_end - p);
    for (const char* key : {"RssAnon:", "VmSwap:"}) {
      size_t k = strlen(key);
      // The length test comes first so that memcmp stays within the line.
      if (n > k && memcmp(p, key, k) == 0) {
        const char* q = p + k;
        while (q < line_end && *q == ' ') ++q;
        int64_t kb = 0;
        while (q < line_end && *q >= '0' && *q <= '9') kb = kb * 10 + (*q++ - '0');
        total += kb * 1024;
        found = true;
      }
    }
    p = line_end + 1;
  }
  // One of the two keys is enough for a result; with neither, the -1 makes the head leave out its
  // memory line.
  return found ? total : -1;
}

