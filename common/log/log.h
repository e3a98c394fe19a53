// Logging of the whole system.
//
// Every module logs through the free front functions below (K7Log and its relatives). Each one
// forwards to the one installed sink, an ICvLogHandler; with no sink installed they do nothing.
// The library's sink CvFileLogHandler writes every message as one line
// "[<level> <HH:MM:SS>]<text>\n" to a file and can echo it to a callback. The patcher installs it
// at start-up with CvSetLogHandler and removes it at shut-down. Installing a sink also routes the
// memory manager's allocation failures into the log (at level Error, then flushed).
//
// Formats are those of the library's format engine (common/text/format.h), not printf's.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"

enum K7LogLevel {
  K7LOG_COMMENT = 0,
  K7LOG_MESSAGE = 1,
  K7LOG_ALWAYS = 2,
  K7LOG_WARNING = 3,
  K7LOG_ERROR = 4,
  K7LOG_INPUT = 5,
  K7LOG_INPUT_RESP = 6,
};

// The module that reports a warning; the configuration reader reports as VALIDATOR_MODULE_SYSTEM.
enum EValidatorModule {
  VALIDATOR_MODULE_UNKNOWN = 0,
  VALIDATOR_MODULE_RENDERER = 1,
  VALIDATOR_MODULE_3DENGINE = 2,
  VALIDATOR_MODULE_AI = 3,
  VALIDATOR_MODULE_ANIMATION = 4,
  VALIDATOR_MODULE_ENTITYSYSTEM = 5,
  VALIDATOR_MODULE_SCRIPTSYSTEM = 6,
  VALIDATOR_MODULE_SOUNDSYSTEM = 7,
  VALIDATOR_MODULE_GAME = 8,
  VALIDATOR_MODULE_MOVIE = 9,
  VALIDATOR_MODULE_EDITOR = 10,
  VALIDATOR_MODULE_NETWORK = 11,
  VALIDATOR_MODULE_PHYSICS = 12,
  VALIDATOR_MODULE_FONTS = 13,
  VALIDATOR_MODULE_INPUT = 14,
  VALIDATOR_MODULE_SYSTEM = 15,
};

enum EValidatorSeverity {
  VALIDATOR_ERROR = 0,
  VALIDATOR_WARNING = 1,
  VALIDATOR_COMMENT = 2,
};

// The printed name of a level ("Comment" ... "InputResp"; "Unknown" for any other value).
CVCOMMON_API const char* K7LogLevelName(int level);

// A log sink. The caller owns it; the library never deletes it.
class CVCOMMON_API ICvLogHandler {
 public:
  virtual void OnAttach() = 0;
  virtual void OnDetach() = 0;
  virtual void Log(K7LogLevel level, const char* fmt, va_list args) = 0;
  virtual void Warning(EValidatorModule module, EValidatorSeverity severity, const char* fmt, va_list args) = 0;
  virtual void Error(const char* text) = 0;
  virtual void LogToFile(const char* fmt, va_list args);
  virtual void LogToConsole(const char* fmt, va_list args);
  virtual void LogPlus(const char* fmt, va_list args);
  virtual void FlushLogToFile() = 0;
  virtual void Update();
  virtual ~ICvLogHandler();
};

typedef void (*CvLogEchoFn)(const char* fmt, ...);

// Writes each message as one line to a file (opened "wb": an existing file is emptied) and echoes
// the line to the callback when one is given. Each line is handed to the stream in one write and
// flushed at once, so lines of different threads never mix. A file that cannot be opened leaves
// the handler echoing only.
class CVCOMMON_API CvFileLogHandler : public CvLibraryObject, public ICvLogHandler {
 public:
  static constexpr int kLineSize = 4096;  // a line with its line feed never exceeds 4095 bytes + terminator

  CvFileLogHandler(const char* path, CvLogEchoFn echo);
  CvFileLogHandler(const char16_t* path, CvLogEchoFn echo);
  ~CvFileLogHandler() override;
  CvFileLogHandler(const CvFileLogHandler&) = delete;
  CvFileLogHandler& operator=(const CvFileLogHandler&) = delete;

  void OnAttach() override;
  void OnDetach() override;
  void Log(K7LogLevel level, const char* fmt, va_list args) override;
  void Warning(EValidatorModule module, EValidatorSeverity severity, const char* fmt, va_list args) override;
  void Error(const char* text) override;
  void FlushLogToFile() override;

  bool IsFileOpen() const { return file_ != nullptr; }

 private:
  int FormatTime(const char* level_name, char* buf, int size);
  void WriteLine(const char* level_name, const char* fmt, va_list args);
  void Emit(char* line, int length);
  void Open(const char* path);

  FILE* file_ = nullptr;
  CvLogEchoFn echo_ = nullptr;
  // The stream's buffer lives in the handler, so that writing a line never allocates (the
  // allocation-failure path logs through here).
  char stream_buffer_[8192];
};

// Front functions.
CVCOMMON_API void K7Log(K7LogLevel level, const char* fmt, ...);
CVCOMMON_API void K7Log(const char* fmt, ...);
CVCOMMON_API void K7LogV(K7LogLevel level, const char* fmt, va_list args);
CVCOMMON_API void K7Warning(EValidatorModule module, EValidatorSeverity severity, const char* fmt, ...);
CVCOMMON_API void K7WarningV(EValidatorModule module, EValidatorSeverity severity, const char* fmt, va_list args);
CVCOMMON_API void K7Error(const char* fmt, ...);
CVCOMMON_API void K7LogToFile(const char* fmt, ...);
CVCOMMON_API void K7LogToConsole(const char* fmt, ...);
CVCOMMON_API void K7LogPlus(const char* fmt, ...);
CVCOMMON_API void K7LogFlushToFile();
CVCOMMON_API void K7LogUpdate();
CVCOMMON_API void K7LogPrefixed(K7LogLevel level, const char* prefix, const char* fmt, ...);
// Logs "<module file> : <text>" at Always; with show_box the text also goes to a message box
// titled "Security" (the message-box stand-in: logged and answered, never blocking headless runs).
CVCOMMON_API void K7LogS(bool show_box, const char* fmt, ...);

// Installs the sink (null uninstalls); the previous sink gets OnDetach, the new one OnAttach.
CVCOMMON_API void CvSetLogHandler(ICvLogHandler* handler);
CVCOMMON_API ICvLogHandler* CvGetLogHandler();

// Kept for callers of the debugger channels; they do nothing.
CVCOMMON_API void CvOutputDebugString(const char* fmt, ...);
CVCOMMON_API void GetCallStack(const char** lines, int& count);
CVCOMMON_API void LogCallstack();
