// The crash text: the lines a crash leaves in "<crash name>.crash" (exception code, address and
// description, diagnostic texts, memory use, registers and the stack walk), each line prefixed
// with the local time "%H:%M:%S> ".
//
// Shared by the crash handler (which writes the lines that need no symbols itself when the crash
// reporter cannot run) and the crash reporter program (which writes the whole text from the dump).
// Everything here is async-signal-safe: no allocation, no locks, only write(2) on a given file.
#pragma once

#include <cstddef>
#include <cstdint>

// What a crash text says, gathered from the signal context (handler) or the dump (reporter).
struct CvCrashFacts {
  int signal = 0;
  int si_code = 0;
  uint64_t fault_address = 0;  // si_addr
  uint64_t error_code = 0;     // the page-fault error code of the CPU (bit 1 write, bit 4 fetch)
  bool stack_overflow = false;  // the fault hit the guard area below the thread's stack
  // x86-64 registers.
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0, rip = 0;
  uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  uint64_t eflags = 0;
  uint16_t cs = 0;
  int64_t private_bytes = -1;  // -1: unknown
  // Diagnostic texts set by the program (null or empty: not written).
  const char* ui_last_call = nullptr;
  size_t ui_last_call_size = 0;
  const char* ui_removed_widget = nullptr;
  size_t ui_removed_widget_size = 0;
  const char* last_build_light = nullptr;
  size_t last_build_light_size = 0;
};

// The exception code a signal stands for (the codes the crash texts and their readers know).
uint32_t CvCrashExceptionCode(const CvCrashFacts& facts);
// "EXCEPTION_ACCESS_VIOLATION" ... or "Unknown".
const char* CvCrashExceptionName(uint32_t code);
// "SIGSEGV" ...; "SIG?" for another signal.
const char* CvCrashSignalName(int signal);

// Private bytes from a /proc/<pid>/status text (RssAnon + VmSwap); -1 when they are not there.
int64_t CvCrashPrivateBytes(const char* status, size_t size);

// Writes lines to a file descriptor; a line longer than its buffer is cut.
class CvCrashTextWriter {
 public:
  static constexpr size_t kLineSize = 4096;

  // seconds_of_day: the local time of day the lines are stamped with.
  CvCrashTextWriter(int fd, unsigned seconds_of_day) : fd_(fd), seconds_of_day_(seconds_of_day) {}

  void Begin();
  CvCrashTextWriter& Str(const char* text);
  CvCrashTextWriter& Bytes(const char* text, size_t size);
  // Hexadecimal with at least digits digits.
  CvCrashTextWriter& Hex(uint64_t value, int digits, bool upper);
  // As the library's "%p" prints a pointer: lower case, at least 8 digits.
  CvCrashTextWriter& Ptr(uint64_t value) { return Hex(value, 8, false); }
  CvCrashTextWriter& Dec(int64_t value);
  void End();
  // A whole line.
  void Line(const char* text) {
    Begin();
    Str(text);
    End();
  }

 private:
  int fd_;
  unsigned seconds_of_day_;
  char line_[kLineSize];
  size_t used_ = 0;
};

// The lines before the stack walk's frames: exception, description, diagnostic texts, memory use,
// the symbol-engine failure when symbols_ok is false, registers, and the walk's opening lines.
void CvWriteCrashTextHead(CvCrashTextWriter& w, const CvCrashFacts& facts, bool symbols_ok);
// A frame without symbols: "function=0x%p".
void CvWriteCrashFrameAddress(CvCrashTextWriter& w, uint64_t pc);
// The lines after the frames.
void CvWriteCrashTextTail(CvCrashTextWriter& w);
