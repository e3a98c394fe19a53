// The application object: construction, start-up, main loop, shut-down and the start-up chores.
#include "patcher/engine/patch_app.h"

#include "patcher/engine/page_link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/path_helpers.h"
#include "common/crash/crash_handler.h"
#include "common/file/file_utils.h"
#include "common/file/junction.h"
#include "common/log/log.h"
#include "common/text/format.h"
#include "common/path/paths.h"
#include "common/system/desktop.h"
#include "common/system/named_mutex.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "common/system/time_utils.h"
#include "common/text/code_page.h"
#include "common/text/string_utils.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_journal.h"
#include "platform/system/machine.h"
#include "platform/system/message_box.h"
#include "platform/ui/window_messages.h"

namespace {

const char* const kDefaultMessages[PatchApp::kMessageCount] = {
    "not enough disk free space about %.1f%s",
    "patch server down.",
    "game data was broken. reinstall please.",
    "failed downloading from CDN.",
    "failed downloading .torrent.",
    "cautious NIC Vendor.",
    "Network",
    "Video",
    // The maker's support page; on this machine until a deployment's page replaces it.
    "http://127.0.0.1/support/drivers",
    "need windows service pack.",
    "Can not patch with multi client.",
    "",
};

// Start-up failures: before the log exists (steps 1 to 7) the line goes to standard error, after
// it to the log.
bool StartupFailed(bool log_installed, const char* fmt, const char* arg = nullptr) {
  if (log_installed) {
    K7Log(K7LOG_ERROR, fmt, arg);
  } else {
    char line[1024];
    CvFormatString(line, sizeof(line), fmt, arg);
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
  }
  return false;
}

// The echo of a log without file: each finished line to standard error.
void EchoToStandardError(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const char* line = va_arg(args, const char*);
  va_end(args);
  if (line != nullptr) fputs(line, stderr);
}

// The folder of the running program, with a trailing '/'.
bool ProgramFolder(char* out, int size) {
  char exe[kCvMaxPath];
  if (!CvGetProcessPath(exe, sizeof(exe))) return false;
  char joined[kCvMaxPath];
  CvConcatPath(joined, sizeof(joined), exe, "..");
  CvSimplifyPath(out, size, joined, "/");
  return out[0] != 0;
}

}  // namespace

PatchApp* GetPatchApp() {
  static PatchApp app;
  return &app;
}

const char* PatchApp::DefaultMessage(int slot) {
  return slot >= 0 && slot < kMessageCount ? kDefaultMessages[slot] : "";
}

PatchApp::PatchApp() {
  memset(login_key, 0, sizeof(login_key));
  memset(messages, 0, sizeof(messages));
  memset(working_folder, 0, sizeof(working_folder));
  for (int i = 0; i < kMessageCount; ++i) CvCopyString(messages[i], kMessageSize, kDefaultMessages[i]);
  stop_event_ = CvCreateEvent(true);
}

PatchApp::~PatchApp() {
  DeleteParsers();
  CloseMutexes();
  CloseSemaphore();
  // The login key is a secret; it does not outlive the object.
  explicit_bzero(login_key, sizeof(login_key));
  if (stop_event_ != nullptr) CvCloseSyncObject(stop_event_);
}

void PatchApp::DeleteParsers() {
  delete orvel_parser;
  orvel_parser = nullptr;
  delete dummy_provider;
  dummy_provider = nullptr;
  delete thailand_parser;
  thailand_parser = nullptr;
  delete nft_parser;
  nft_parser = nullptr;
}

void PatchApp::SetLaunchArguments(int argc, const char* const* argv) {
  args_.clear();
  have_args_ = argv != nullptr;
  if (argv == nullptr) return;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args_.emplace_back(argv[i]);
}

bool PatchApp::Init() {
  // 1. The patcher's own revision.
  SetPatcherRevision(ReadOwnRevisionStamp());
  // 2, 3. The product and the working folder.
  CvSetProduct("Lumenfield");
  if (!CvSetWorkingDir(true)) return StartupFailed(log_installed_, "failed to set working directory");
  // 4. Once only.
  if (patcher_mutex != nullptr || worker_thread != nullptr)
    return StartupFailed(log_installed_, "PatchApp is initialized twice");
  // 5.
  CvCurrentDir(working_folder, sizeof(working_folder));
  // 6. The save-game folder: a junction "Documents" beside "Working" to the user's documents.
  char16_t documents[kCvMaxPath];
  CvGetSafeSaveGameDir(documents, kCvMaxPath);
  char up[kCvMaxPath], product[kCvMaxPath], junction[kCvMaxPath];
  CvConcatPath(up, sizeof(up), working_folder, "..");
  CvSimplifyPath(product, sizeof(product), up, "/");
  CvConcatPath(junction, sizeof(junction), product, "Documents");
  if (!CvCreateJunction(junction, documents)) return StartupFailed(log_installed_, "failed to create junction [%s]", junction);
  CvSetSaveGameDir(junction);
  // 7. A folder a broken self-update once left.
  CvRemoveDir("./bin32/bin32", true);
  // 8. The log. The patcher's own mutex is taken here already, though its failure is reported in
  // order below: a refused second start must not move or empty the log of the patcher that runs,
  // so it logs to standard error instead.
  bool exists = false;
  patcher_mutex = CvCreateNamedMutex(kPatcherMutexName, &exists);
  char save_dir[kCvMaxPath];
  if (!CvGetSaveGameDir(save_dir, sizeof(save_dir))) save_dir[0] = 0;
  if (patcher_mutex != nullptr) {
    if (save_dir[0] != 0) CvMakeDir(save_dir, true);
    CryStringT<char> log_path = JoinPath(CryStringT<char>(save_dir), CryStringT<char>("Patcher.log"));
    BackupLogFile(log_path.c_str());
    CvSetLogHandler(new CvFileLogHandler(log_path.c_str(), nullptr));
  } else {
    CvSetLogHandler(new CvFileLogHandler(static_cast<const char*>(nullptr), &EchoToStandardError));
  }
  log_installed_ = true;
  // 9 - 11.
  if (!LoadConfig()) return StartupFailed(true, "Failed to Load config!");
  Is64BitOs();
  if (!ParseCommandLine()) return StartupFailed(true, "error occured while parsing command line");
  // 12, 13. One patcher, and none while the client runs.
  if (patcher_mutex == nullptr) {
    if (exists) {
      K7Log(K7LOG_ERROR, "patcher is launched already");
      ShowMessage(MSG_WARNING_MULTI_CLIENT);
    } else {
      K7Log(K7LOG_ERROR, "failed to create mutex (%s): %d", kPatcherMutexName, static_cast<int>(CvGetLastError()));
    }
    return false;
  }
  client_running = false;
  client_mutex = CvCreateNamedMutex(kClientMutexName, &exists);
  if (client_mutex == nullptr) {
    if (exists) {
      client_running = true;
      K7Log(K7LOG_ERROR, "client is launched already");
      ShowMessage(MSG_WARNING_MULTI_CLIENT);
    } else {
      K7Log(K7LOG_ERROR, "failed to create mutex (%s): %d", kClientMutexName, static_cast<int>(CvGetLastError()));
    }
    return false;
  }
  // 14 - 16.
  CvMakeDir("patch_data", false);
  CvSetFileHidden("patch_data", true);
  DeleteUpdateLeftovers();
  if (CvFileExists("game.pak")) CvRenameFile("game.pak", "game_pak");
  // 17, 18.
  if (!InitExceptionHandler("Patcher.log", save_dir, false)) return StartupFailed(true, "failed to init exception handler!");
  if (!InitWindow()) return StartupFailed(true, "failed to init windows!");
  // 19. libcurl's process-wide start belongs before any thread that may use it.
  if (!PatchClient::GlobalInit()) return StartupFailed(true, "failed to start the HTTP library");
  CvResetEvent(stop_event_);
  worker_thread = CvBeginThread(&PatchApp::WorkerThreadProc, this, 0);
  if (worker_thread == nullptr) return StartupFailed(true, "failed to start the worker thread");
  return true;
}

unsigned PatchApp::WorkerThreadProc(void* arg) {
  auto* app = static_cast<PatchApp*>(arg);
  CvSetThreadName("PatchWorker");
  if (!app->RunPatch()) {
    // The run failed and said why; the process ends here.
    CvTerminateCurrentProcess(-1);
  }
  // The process ends elsewhere; the worker waits for the stop request.
  while (!app->SleepOrStop(1000)) {
  }
  return 0;
}

bool PatchApp::Run() {
  CvWindowMessage msg;
  for (;;) {
    if (CvPeekWindowMessage(&msg)) {
      if (msg.message == WM_QUIT) return false;
      CvDispatchWindowMessage(&msg);
      continue;
    }
    uint32_t now = static_cast<uint32_t>(CvGetTickCount64());
    if (TickDue(now, last_tick)) {
      last_tick = now;
      UpdatePatchWindow();
      if (worker_thread != nullptr && CvWaitForSyncObject(worker_thread, 0) == kCvWaitSignaled) {
        CvCloseSyncObject(worker_thread);
        worker_thread = nullptr;
      }
    } else {
      // Idle until the next tick is due, or at once when something is posted: the loop does not
      // wake a thousand times a second for nothing.
      CvWaitForWindowMessage(kTickMs - static_cast<uint32_t>(now - last_tick));
    }
  }
}

void PatchApp::StopWorker() {
  RequestStop();
  if (worker_thread == nullptr) return;
  if (CvWaitForSyncObject(worker_thread, worker_stop_ms_) != kCvWaitSignaled) {
    // What the worker uses is about to go away: end here instead of pulling it from under it.
    K7Log(K7LOG_ERROR, "the worker did not stop within %u ms; ending the process", worker_stop_ms_);
    CvTerminateCurrentProcess(-1);
  }
  CvCloseSyncObject(worker_thread);
  worker_thread = nullptr;
}

void PatchApp::Shutdown() {
  // The worker first: everything below may be in its hands.
  StopWorker();
  DestroyDownloadManager();
  DestroyPatchApplier();
  DestroyDuskmereFileSystem();
  DestroyPatchWindow();
  if (apply_interrupted) TruncateInterruptedFiles();
  ICvLogHandler* log = CvGetLogHandler();
  if (log != nullptr && log_installed_) {
    CvSetLogHandler(nullptr);
    delete log;
    log_installed_ = false;
  }
  CleanupExceptionHandler();
}

void PatchApp::RequestStop() {
  if (stop_event_ != nullptr) CvSetEvent(stop_event_);
}

bool PatchApp::StopRequested() const {
  return stop_event_ != nullptr && CvWaitForSyncObject(stop_event_, 0) == kCvWaitSignaled;
}

unsigned PatchApp::WaitOrStop(HANDLE object, unsigned ms) const {
  if (stop_event_ == nullptr) return CvWaitForSyncObject(object, ms);
  void* handles[2] = {stop_event_, object};
  unsigned r = CvWaitForMultipleSyncObjects(2, handles, false, ms);
  if (r == 0) return kStopped;
  if (r == 1) return kCvWaitSignaled;
  return r;
}

bool PatchApp::SleepOrStop(unsigned ms) const {
  if (stop_event_ == nullptr) {
    CrySleep(ms);
    return false;
  }
  return CvWaitForSyncObject(stop_event_, ms) == kCvWaitSignaled;
}

void PatchApp::CloseMutexes() {
  if (patcher_mutex != nullptr && patcher_mutex != INVALID_HANDLE_VALUE) CvCloseSyncObject(patcher_mutex);
  patcher_mutex = nullptr;
  if (client_mutex != nullptr && client_mutex != INVALID_HANDLE_VALUE) CvCloseSyncObject(client_mutex);
  client_mutex = nullptr;
}

void PatchApp::CloseSemaphore() {
  if (semaphore != nullptr && semaphore_wait_result == 0) CvReleaseSemaphore(semaphore, 1, nullptr);
  if (semaphore != nullptr && semaphore != INVALID_HANDLE_VALUE) {
    CvCloseSyncObject(semaphore);
    semaphore = nullptr;
  }
}

int PatchApp::ShowMessage(int slot, const char* caption) const {
  if (slot < 0 || slot >= kMessageCount) return 0;
  char text[256];
  {
    std::lock_guard<std::mutex> hold(PageTextLock());
    if (CvMultiToAcp(text, sizeof(text), messages[slot]) == 0) CvCopySafeUtf(text, sizeof(text), messages[slot]);
  }
  return CryMessageBox(text, caption, MB_OK);
}

void PatchApp::BackupLogFile(const char* log_path) {
  if (log_path == nullptr || log_path[0] == 0) return;
  char stamp[64];
  CvFormatFileTime(stamp, sizeof(stamp), CvFileModTime(log_path), " Date(%Y %m %d) Time(%H %M %S)");
  char drive[8], dir[256], name[256], ext[256];
  CvSplitPath(log_path, drive, dir, name, ext);
  char folder[kCvMaxPath];
  CvMakePath(folder, sizeof(folder), drive, dir, nullptr, nullptr);
  char backup_dir[kCvMaxPath];
  CvConcatPath(backup_dir, sizeof(backup_dir), folder, "LogBackups");
  CvMakeDir(backup_dir, true);
  char backup_name[kCvMaxPath];
  CvFormatString(backup_name, sizeof(backup_name), "%s%s%s", name, stamp, ext);
  char backup[kCvMaxPath];
  CvConcatPath(backup, sizeof(backup), backup_dir, backup_name);
  CvRenameFile(log_path, backup);
}

void PatchApp::Is64BitOs() {
  allow_64bit = config.use_64binaries && CvIs64BitMachine();
}

bool IsUpdateLeftover(const char* name) {
  if (name == nullptr) return false;
  // The extension: the text after the last '.', unless a separator follows it; a name without
  // '.' is tested whole.
  const char* dot = strrchr(name, '.');
  const char* ext = name;
  if (dot != nullptr) ext = strpbrk(dot, "/\\:") != nullptr ? "" : dot + 1;
  char head[18];
  CvCopyNString(head, sizeof(head), ext, 17);
  return CvFindStringI(head, "___") != nullptr;
}

int DeleteUpdateLeftoversIn(const char* folder) {
  char pattern[kCvMaxPath];
  CvConcatPath(pattern, sizeof(pattern), folder, "*.*");
  dirent_t entry;
  HANDLE find = CvFindFirstFile(pattern, &entry);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int deleted = 0;
  do {
    if ((entry.dwFileAttributes & CV_FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!IsUpdateLeftover(entry.cFileName)) continue;
    char path[kCvMaxPath];
    CvConcatPath(path, sizeof(path), folder, entry.cFileName);
    if (CvRemoveFile(path)) ++deleted;
  } while (CvFindNextFile(find, &entry));
  CvFindClose(find);
  return deleted;
}

void PatchApp::DeleteUpdateLeftovers() {
  char folder[kCvMaxPath];
  if (ProgramFolder(folder, sizeof(folder))) DeleteUpdateLeftoversIn(folder);
}

bool TruncateToOneByte(const char* path) {
  HANDLE f = CvOpenFile(path, "r+b");
  if (f == INVALID_HANDLE_VALUE || f == nullptr) return false;
  bool ok = CvSetFilePointer(f, 1, nullptr, CV_FILE_BEGIN) && CvSetEndOfFile(f);
  CvSetFileValidData(f, 1);
  // On disc before the cut-back's next step: a power cut must not bring back an order it avoids.
  ok = CvFlushFileBuffers(f) && ok;
  CvCloseFile(f);
  return ok;
}

bool PatchApp::TruncateInterruptedFiles(int steps) {
  const char* root = working_folder[0] != 0 ? working_folder : ".";
  // The client the next run reads its revision from.
  const std::string client = std::string(root) + "/" + InstalledClientPath(root);
  char pak[kCvMaxPath];
  CvConcatPath(pak, sizeof(pak), root, "game_pak");
  // The client first: an install without a revision gets the full patch, whatever the master
  // holds, while a master cut beside a client that still has its revision is asked for patches
  // it can no longer take.
  if (steps < 1) return false;
  if (!TruncateToOneByte(client.c_str()) && CvFileExists(client.c_str())) {
    K7Log(K7LOG_ERROR, "the client (%s) can not be cut back: error(%d); game_pak is kept", client.c_str(),
          static_cast<int>(CvGetLastError()));
    return false;
  }
  if (steps < 2) return false;
  if (!TruncateToOneByte(pak) && CvFileExists(pak)) {
    K7Log(K7LOG_ERROR, "game_pak can not be cut back: error(%d)", static_cast<int>(CvGetLastError()));
    return false;
  }
  if (steps < 3) return false;
  // Cut below its data, the master has nothing its journal could put back.
  return RemovePakJournal(pak);
}
