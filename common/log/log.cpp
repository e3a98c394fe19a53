// The log sink, its front functions and the file sink.
#include "common/log/log.h"

#include <cstring>
#include <ctime>

#include "common/file/file_utils.h"
#include "common/memory/alloc_failure.h"
#include "common/system/time_utils.h"
#include "common/text/code_page.h"
#include "common/text/format.h"
#include "platform/system/message_box.h"
#include "platform/system/module_name.h"

namespace {

ICvLogHandler* g_handler = nullptr;
bool g_sink_installed = false;
CryAllocFailureSink g_previous_sink = nullptr;

const char* const kLevelNames[] = {"Comment", "Message", "Always", "Warning", "Error", "Input", "InputResp"};

// Called by the memory manager just before it ends the process; must not allocate.
void LogAllocationFailure(const char* message) {
  ICvLogHandler* handler = g_handler;
  if (handler == nullptr) {
    // The standard error stream is unbuffered: nothing is allocated here either.
    fputs(message, stderr);
    fputc('\n', stderr);
    return;
  }
  handler->Error(message);
  handler->FlushLogToFile();
}

void CallLog(ICvLogHandler* handler, K7LogLevel level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  handler->Log(level, fmt, args);
  va_end(args);
}

// Copies at most room-1 bytes of text to out and terminates; returns the bytes copied.
int CopyCut(char* out, int room, const char* text) {
  if (room <= 0) return 0;
  size_t n = strlen(text);
  if (n > static_cast<size_t>(room - 1)) n = static_cast<size_t>(room - 1);
  memcpy(out, text, n);
  out[n] = 0;
  return static_cast<int>(n);
}

// The time text of a line, kept per thread for the second it was made in: formatting the local
// time costs more than the rest of a line. It stays in TLS (the allocation-failure line must not
// allocate), so it holds no more than "HH:MM:SS": the library's TLS block must stay small enough for
// a late dlopen.
struct TimeTextCache {
  uint64_t seconds = ~0ull;
  char text[16] = {0};
};
thread_local TimeTextCache t_time_cache;

}  // namespace

const char* K7LogLevelName(int level) {
  if (level < 0 || level >= static_cast<int>(sizeof(kLevelNames) / sizeof(kLevelNames[0]))) return "Unknown";
  return kLevelNames[level];
}

// ---- ICvLogHandler base bodies ----
void ICvLogHandler::LogToFile(const char*, va_list) {}
void ICvLogHandler::LogToConsole(const char*, va_list) {}
void ICvLogHandler::LogPlus(const char*, va_list) {}
void ICvLogHandler::Update() {}
ICvLogHandler::~ICvLogHandler() = default;

// ---- CvFileLogHandler ----
CvFileLogHandler::CvFileLogHandler(const char* path, CvLogEchoFn echo) : echo_(echo) {
  if (path != nullptr) Open(path);
}

CvFileLogHandler::CvFileLogHandler(const char16_t* path, CvLogEchoFn echo) : echo_(echo) {
  if (path == nullptr) return;
  char narrow[4 * 260 + 4];
  if (CvUtf16To8(narrow, sizeof(narrow), path, -1) > 0) Open(narrow);
}

void CvFileLogHandler::Open(const char* path) {
  // The time-zone data is loaded now, so that later lines (also the one of an allocation failure)
  // need no allocation for the local time.
  tzset();
  file_ = fopen(path, "wbe");
  if (file_ != nullptr) setvbuf(file_, stream_buffer_, _IOFBF, sizeof(stream_buffer_));
}

CvFileLogHandler::~CvFileLogHandler() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

void CvFileLogHandler::OnAttach() {}
void CvFileLogHandler::OnDetach() {}
void CvFileLogHandler::FlushLogToFile() {}

int CvFileLogHandler::FormatTime(const char* level_name, char* buf, int size) {
  TimeTextCache& cache = t_time_cache;
  uint64_t now = CvGetCurrentFileTime();
  if (now != cache.seconds) {
    CvFormatFileTime(cache.text, sizeof(cache.text), now, "%H:%M:%S");
    cache.seconds = now;
  }
  // "[%s %s]" of the level name and the time text.
  int n = 0;
  if (n < size - 1) buf[n++] = '[';
  n += CopyCut(buf + n, size - n, level_name);
  if (n < size - 1) buf[n++] = ' ';
  n += CopyCut(buf + n, size - n, cache.text);
  if (n < size - 1) buf[n++] = ']';
  buf[n] = 0;
  return n;
}

void CvFileLogHandler::Emit(char* line, int length) {
  // Frame and text hold at most kLineSize - 1 bytes; the line feed goes behind them and the line
  // stays terminated for the echo (the buffer has one byte more than a line).
  line[length++] = '\n';
  line[length] = 0;
  if (echo_ != nullptr) echo_("%s", line);
  if (file_ != nullptr) {
    fwrite(line, 1, static_cast<size_t>(length), file_);
    fflush(file_);
  }
}

void CvFileLogHandler::WriteLine(const char* level_name, const char* fmt, va_list args) {
  char line[kLineSize + 1];
  int n = FormatTime(level_name, line, kLineSize);
  va_list copy;
  va_copy(copy, args);
  n += CvFormatStringV(line + n, kLineSize - n, fmt != nullptr ? fmt : "", copy);
  va_end(copy);
  Emit(line, n);
}

void CvFileLogHandler::Log(K7LogLevel level, const char* fmt, va_list args) {
  WriteLine(K7LogLevelName(level), fmt, args);
}

void CvFileLogHandler::Warning(EValidatorModule, EValidatorSeverity, const char* fmt, va_list args) {
  WriteLine("Warning", fmt, args);
}

void CvFileLogHandler::Error(const char* text) {
  char line[kLineSize + 1];
  int n = FormatTime("Error", line, kLineSize);
  n += CopyCut(line + n, kLineSize - n, text != nullptr ? text : "<null>");
  Emit(line, n);
}

// ---- front functions ----
void K7Log(K7LogLevel level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  K7LogV(level, fmt, args);
  va_end(args);
}

void K7Log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  K7LogV(K7LOG_MESSAGE, fmt, args);
  va_end(args);
}

void K7LogV(K7LogLevel level, const char* fmt, va_list args) {
  ICvLogHandler* handler = g_handler;
  if (handler != nullptr) handler->Log(level, fmt, args);
}

void K7Warning(EValidatorModule module, EValidatorSeverity severity, const char* fmt, ...) {
  ICvLogHandler* handler = g_handler;
  if (handler == nullptr) return;
  va_list args;
  va_start(args, fmt);
  handler->Warning(module, severity, fmt, args);
  va_end(args);
}

void K7WarningV(EValidatorModule module, EValidatorSeverity severity, const char* fmt, va_list args) {
  ICvLogHandler* handler = g_handler;
  if (handler != nullptr) handler->Warning(module, severity, fmt, args);
}

void K7Error(const char* fmt, ...) {
  ICvLogHandler* handler = g_handler;
  if (handler == nullptr) return;
  char text[4096];
  va_list args;
  va_start(args, fmt);
  CvFormatStringV(text, sizeof(text), fmt, args);
  va_end(args);
  handler->Error(text);
}

#define CV_FORWARD_FMT(method)          \
  ICvLogHandler* handler = g_handler;   \
  if (handler == nullptr) return;       \
  va_list args;                         \
  va_start(args, fmt);                  \
  handler->method(fmt, args);           \
  va_end(args)

void K7LogToFile(const char* fmt, ...) { CV_FORWARD_FMT(LogToFile); }
void K7LogToConsole(const char* fmt, ...) { CV_FORWARD_FMT(LogToConsole); }
void K7LogPlus(const char* fmt, ...) { CV_FORWARD_FMT(LogPlus); }

void K7LogFlushToFile() {
  ICvLogHandler* handler = g_handler;
  if (handler != nullptr) handler->FlushLogToFile();
}

void K7LogUpdate() {
  ICvLogHandler* handler = g_handler;
  if (handler != nullptr) handler->Update();
}

void K7LogPrefixed(K7LogLevel level, const char* prefix, const char* fmt, ...) {
  ICvLogHandler* handler = g_handler;
  if (handler == nullptr) return;
  char text[4096];
  int n = CopyCut(text, sizeof(text), prefix != nullptr ? prefix : "");
  n += CopyCut(text + n, static_cast<int>(sizeof(text)) - n, ": ");
  va_list args;
  va_start(args, fmt);
  CvFormatStringV(text + n, static_cast<int>(sizeof(text)) - n, fmt, args);
  va_end(args);
  CallLog(handler, level, "%s", text);
}

void K7LogS(bool show_box, const char* fmt, ...) {
  char text[255];
  va_list args;
  va_start(args, fmt);
  CvFormatStringV(text, sizeof(text), fmt, args);
  va_end(args);

  // The file name of the module holding the caller's code.
  char module[256];
  if (!CvModuleFileNameOf(__builtin_return_address(0), module, sizeof(module))) strcpy(module, "unknown module");
  ICvLogHandler* handler = g_handler;
  if (handler != nullptr) {
    char line[512];
    CvFormatString(line, sizeof(line), "%s : %s", module, text);
    CallLog(handler, K7LOG_ALWAYS, "%s", line);
  }
  if (show_box) CvPlatformMessageBox(text, "Security", MB_OK);
}

void CvSetLogHandler(ICvLogHandler* handler) {
  if (g_handler != nullptr) g_handler->OnDetach();
  g_handler = handler;
  if (handler != nullptr) {
    // From now on an allocation failure is written to the log before the process ends.
    if (!g_sink_installed) {
      g_previous_sink = CrySetAllocFailureSink(&LogAllocationFailure);
      g_sink_installed = true;
    }
    handler->OnAttach();
  } else if (g_sink_installed) {
    CrySetAllocFailureSink(g_previous_sink);
    g_sink_installed = false;
  }
}

ICvLogHandler* CvGetLogHandler() { return g_handler; }

void CvOutputDebugString(const char*, ...) {}
void GetCallStack(const char**, int&) {}
void LogCallstack() {}
