// cvcrashreport: writes and sends the crash report of a crashed process from its dump.
//
//   cvcrashreport --dump <file> --folder <dump folder> --crash-text <file> --pid <crashed pid>
//                 --secrets-fd <fd> [--full] [--restart <delay>]
//
// Started by the crash handler while the crashed process waits. The crash text, the log copy
// and the upload come from the dump alone; the secrets to wipe arrive on the given descriptor.
// Exit code 0 once the crash text is written; otherwise the handler writes its own short text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/crash/crash_text.h"
#include "common/log/log.h"
#include "common/memory/private_heap.h"
#include "diag/crashreport/crashed_process.h"
#include "diag/crashreport/dump_reader.h"
#include "diag/crashreport/report_files.h"
#include "diag/crashreport/stack_walk.h"
#include "diag/crashreport/upload.h"
#include "diag/symbols/symbol_core.h"

namespace {

constexpr int kMaxFrames = 256;
constexpr long kMaxUpload = 0x400000;  // a larger dump is not sent

struct Options {
  std::string dump;
  std::string folder;
  std::string crash_text;
  pid_t pid = 0;
  int secrets_fd = -1;
  bool full = false;
  bool restart = false;
  int restart_delay = 0;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--dump" && value(&o->dump)) continue;
    if (a == "--folder" && value(&o->folder)) continue;
    if (a == "--crash-text" && value(&o->crash_text)) continue;
    if (a == "--pid" && value(&v)) {
      o->pid = static_cast<pid_t>(atoi(v.c_str()));
      continue;
    }
    if (a == "--secrets-fd" && value(&v)) {
      o->secrets_fd = atoi(v.c_str());
      continue;
    }
    if (a == "--full") {
      o->full = true;
      continue;
    }
    if (a == "--restart" && value(&v)) {
      o->restart = true;
      o->restart_delay = atoi(v.c_str());
      continue;
    }
    return false;
  }
  return !o->dump.empty() && !o->folder.empty() && !o->crash_text.empty();
}

unsigned SecondsOfDayNow() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return static_cast<unsigned>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

bool WriteCrashText(const Options& o, const CrashDump& dump, cvdiag::SymbolSession& session, bool symbols_ok) {
  int fd = open(o.crash_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  CvCrashTextWriter w(fd, SecondsOfDayNow());
  CvWriteCrashTextHead(w, dump.facts, symbols_ok);
  for (const StackFrame& f : WalkCrashedStack(session, o.dump, dump, kMaxFrames)) {
    cvdiag::SymbolLine line;
    if (symbols_ok && session.Lookup(f.lookup, &line)) {
      std::string module;
      if (!session.ModuleFileName(f.lookup, &module)) module = "<Unknown>";
      if (module.size() > 1023) module.resize(1023);
      std::string text = module + ">" + cvdiag::FormatSymbolLine(line);
      w.Begin();
      w.Bytes(text.data(), text.size());
      w.End();
    } else {
      CvWriteCrashFrameAddress(w, f.pc);
    }
  }
  CvWriteCrashTextTail(w);
  return close(fd) == 0;
}

// The reporter's log lines go to the standard error it shares with the crashed program: its
// own log is the one being reported, and is copied, not written to.
void EchoToStandardError(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fputs("cvcrashreport: ", stderr);
  vfprintf(stderr, fmt, args);
  va_end(args);
}

class StandardErrorLog {
 public:
  StandardErrorLog() : handler_(static_cast<const char*>(nullptr), &EchoToStandardError) { CvSetLogHandler(&handler_); }
  ~StandardErrorLog() { CvSetLogHandler(nullptr); }

 private:
  CvFileLogHandler handler_;
};

std::string BaseNoExtension(const std::string& name) {
  std::string s = name;
  size_t dot = s.rfind('.');
  if (dot != std::string::npos && dot > 0) s.resize(dot);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  StandardErrorLog log;
  std::vector<std::string> secrets;
  if (o.secrets_fd >= 0) {
    secrets = ReadSecrets(o.secrets_fd);
    close(o.secrets_fd);
  }
  // The restart needs the command line of the crashed process while it still runs.
  std::string program;
  std::vector<std::string> args;
  bool can_restart = o.restart && o.pid > 0 && ReadProcessCommand(o.pid, &program, &args);

  CrashDump dump;
  if (!ReadCrashDump(o.dump.c_str(), &dump)) return 3;

  cvdiag::SymbolSession session;
  char search_path[cvdiag::kSearchPathSize];
  cvdiag::BuildSymbolSearchPath(search_path, sizeof(search_path), dump.program_path.c_str(), getenv("_NT_SYMBOL_PATH"));
  bool opened = session.OpenCore(o.dump.c_str(), dump.program_path.c_str(), search_path, false);
  bool symbols_ok = opened && session.ProgramHasDebugInfo();
  if (!WriteCrashText(o, dump, session, symbols_ok)) return 4;
  session.Close();

  // The minidump id names the dump and the log copy.
  std::string dump_name = o.dump.substr(o.dump.rfind('/') + 1);
  std::string id = BaseNoExtension(dump_name);
  std::string log_copy = o.folder + "/" + id + ".log";
  bool have_log = !o.full && CopyProgramLog(o.folder, dump.program_name, log_copy);

  // Nothing that leaves the crashed process keeps a registered secret, uploaded or not.
  WipeSecrets(o.dump, secrets);
  WipeSecrets(o.crash_text, secrets);
  if (have_log) WipeSecrets(log_copy, secrets);

  const char* url = getenv("CV_CRASH_UPLOAD_URL");
  struct stat st;
  if (!o.full && url != nullptr && url[0] != 0 && stat(o.dump.c_str(), &st) == 0 && st.st_size <= kMaxUpload) {
    UploadForm form;
    form.url = url;
    form.dump_path = o.dump;
    form.crash_text_path = o.crash_text;
    form.crash_file_name = BaseNoExtension(dump.program_name) + ".crash";
    form.process_name = dump.program_name.substr(0, 63);
    if (have_log) form.log_path = log_copy;
    // Never destroyed with the process's statics: blocks the HTTP library could not give back
    // (a name lookup it left running) stay valid until the process ends.
    static PrivateHeap* const upload_heap = new PrivateHeap;
    UploadCrashReport(form, upload_heap);
  }

  if (o.pid > 0) EndBrowserChildren(o.pid);
  if (can_restart) RestartAfterEnd(o.pid, program, args, o.restart_delay);
  return 0;
}
