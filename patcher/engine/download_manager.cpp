/*
 * Runs one download through a proxy, either the built-in torrent one or one made by a loaded
 * module, on a thread of its own. Init picks and prepares the proxy and then raises proxyReady_;
 * the thread, which may be started earlier, waits in RunProxy for that flag before it starts the
 * transfer. A finished transfer moves the application to the applying state, while a failed one
 * ends the process with a box. The counters, the catalog and the disk check each have their own
 * mutex, and stopping_ with the wake_ event tells the thread to leave when the manager goes.
 */
#include "patcher/engine/download_manager.h"

#include <zlib.h>

#include <cstdarg>
#include <cstring>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/system/desktop.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "common/text/code_page.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/external_module.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/raster_downloader.h"
#include "patcher/engine/system_checks.h"
#include "platform/system/message_box.h"

namespace {

// Guards g_modulePath, which belongs to no manager, so the path can be set before one is created.
std::mutex g_modulePathLock;
std::string g_modulePath;

// A finished or stopped download just ends the thread. The other results show a box and then end
// the whole process, not only this thread.
unsigned DownloadThreadProc(void* argument) {
  auto* manager = static_cast<DownloadManager*>(argument);
  int result = manager->RunProxy();
  if (result == DownloadManager::kRunDone) return 0;
  if (result == DownloadManager::kRunStopped) {
    K7Log(K7LOG_MESSAGE, "download stopped");
    return 0;
  }
  if (result == DownloadManager::kRunCannotStart) {
    K7Log(K7LOG_ALWAYS, "can not start proxy!");
    CryMessageBox("Can not start download.", "error", MB_OK);
    CvTerminateCurrentProcess(-1);
  }
  K7Log(K7LOG_ALWAYS, "Download manager: unrecoverable error(%d)", result);
  CryMessageBox(FatalErrorText(GetPatchApp()->config.support_url.c_str()).c_str(), "Fatal Error", MB_OK);
  CvTerminateCurrentProcess(-1);
}

// One conversion of a printf format at p (just after '%'): its conversion character, or 0 for
// anything this check does not accept ('*' widths, %n, ...).
char ConversionAt(const char*& p) {
  while (*p != 0 && strchr("-+ #0", *p) != nullptr) ++p;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  // One length letter at most is skipped, so "%lld" yields the second 'l' and the caller refuses
  // it. For "5.1f" the width and the precision are passed over, 'f' is returned and p stands
  // behind it.
  if (*p == 'l' || *p == 'L') ++p;
  char c = *p;
  if (c == 0) return 0;
  ++p;
  return c;
}

// True when text holds exactly one floating conversion and then one string conversion.
bool FitsShortfallFormat(const char* text) {
  // Counts the conversions met in order: 0 none, 1 the number, 2 the number and the unit. "100%%
  // %.1f%s" ends at 2 and fits; "%s %.1f" fails at its first conversion, because the arguments
  // would be read with the wrong types.
  int seen = 0;
  for (const char* p = text; *p != 0;) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    char c = ConversionAt(p);
    if (seen == 0 && c != 0 && strchr("fFeEgG", c) != nullptr) {
      seen = 1;
    } else if (seen == 1 && c == 's') {
      seen = 2;
    } else {
      return false;
    }
  }
  return seen == 2;
}

}  // namespace

std::string FatalErrorText(const char* supportUrl) {
  std::string text = "The patcher met an error it cannot recover from.\n";
  if (supportUrl == nullptr || supportUrl[0] == 0) return text + "Please contact our support.";
  // The address on a line of its own, so nothing after it is taken for part of it.
  return text + "Please contact our support through the inquiry form at\n" + supportUrl;
}

// ---- creation ----

bool CreateDownloadManager() { return singleton<DownloadManager>::Create(); }
void DestroyDownloadManager() { singleton<DownloadManager>::Destroy(); }

DownloadManager::DownloadManager() { wake_ = CvCreateEvent(true); }

DownloadManager::~DownloadManager() {
  // The order matters: the thread works inside the proxy, so it is waited for before the proxy is
  // freed. The module is closed only after that, since the proxy's code and its destroy function
  // live in it, and wake_ goes last because the thread waits on it.
  stopping_ = true;
  running_ = false;
  if (wake_ != nullptr) CvSetEvent(wake_);
  if (thread_ != nullptr) {
    CvWaitForSyncObject(thread_, 0xFFFFFFFFu);
    CvCloseSyncObject(thread_);
    thread_ = nullptr;
  }
  FreeProxy();
  if (module_ != nullptr) CloseExternalModule(module_);
  if (wake_ != nullptr) CvCloseSyncObject(wake_);
}

void DownloadManager::FreeProxy() {
  IDownloaderProxy* proxy = proxy_;
  // Cleared before the object is destroyed, so proxy_ does not point at a proxy that is being torn
  // down.
  proxy_ = nullptr;
  if (proxy == nullptr) return;
  // The torrent proxy writes the counters while it shuts down.
  std::lock_guard<std::mutex> hold(countersLock_);
  // An object made by the module is given back to the module's own destroy function; the built-in
  // one is deleted here.
  if (proxy->IsExternal() != 0 && destroyExternal_ != nullptr) {
    destroyExternal_(proxy);
  } else {
    delete proxy;
  }
}

void DownloadManager::SetExternalModulePath(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_modulePathLock);
  g_modulePath = path;
}

bool DownloadManager::LoadExternalModule() {
  // A loaded module is kept when its proxy is released, so a later Init reuses it and a path set
  // in the meantime has no effect on this manager.
  if (module_ != nullptr) return true;
  std::string path;
  {
    std::lock_guard<std::mutex> hold(g_modulePathLock);
    path = g_modulePath;
  }
  // Without a configured path the library is looked for beside the running program, not in the
  // current folder.
  if (path.empty()) {
    char exe[4096] = {};
    char dir[4096] = {};
    CvGetProcessPath(exe, sizeof(exe));
    CvDirname(dir, sizeof(dir), exe);
    path = std::string(dir) + "/libtessel.so";
  }
  std::string error;
  module_ = OpenExternalModule(path.c_str(), &createExternal_, &destroyExternal_, &error);
  if (module_ == nullptr) {
    K7Log(K7LOG_ERROR, "can not load the external downloader %s: %s", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

// ---- IDownloaderStub ----

bool DownloadManager::Exit(bool terminate) {
  if (terminate) CvTerminateCurrentProcess(0);
  return true;
}

// Without a proxy, or with the built-in one, the answer is false. A proxy whose IsExternal is 1
// gets the real check unless it asks to skip it; any other external case is answered true without
// a check.
bool DownloadManager::RequestDiskCheck(int skip, int) {
  int external = proxy_ != nullptr ? proxy_->IsExternal() : 0;
  if (external == 1 && skip == 0) return CheckDiskSpace();
  return external != 0;
}

void DownloadManager::CopyTransferCounters(TransferCounters* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> hold(countersLock_);
  *out = counters_;
}

void DownloadManager::AddCatalogEntry(uint32_t from, uint32_t to, uint32_t chunk, const char* name) {
  std::lock_guard<std::mutex> hold(catalogLock_);
  // A null name is stored as empty text, because a std::string must not be built from null.
  catalog_.emplace(CatalogKey{from, to, chunk}, name != nullptr ? name : "");
}

void DownloadManager::LogMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  K7LogV(K7LOG_MESSAGE, fmt, args);
  va_end(args);
}

void DownloadManager::LogWarning(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  K7LogV(K7LOG_WARNING, fmt, args);
  va_end(args);
}

void DownloadManager::LogError(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  K7LogV(K7LOG_ERROR, fmt, args);
  va_end(args);
}

// ---- set-up ----

bool ChooseExternalDownloader(const char* urls, int32_t method) {
  // The test is case-sensitive and looks only at the start of the list. Past it, method 1 takes
  // the external downloader, method 2 lets the machine's address decide, and any other value takes
  // the built-in one.
  if (urls == nullptr || strncmp(urls, "http://", 7) != 0) return false;
  if (method == 1) return true;
  if (method != 2) return false;
  char mac[32];
  memset(mac, 0, sizeof(mac));
  GetMacAddressText(mac, sizeof(mac));
  // The checksum covers the whole 32-byte buffer, not just the text, so the bytes behind the text
  // must be zeroed first for the same address to give the same choice. An odd result selects the
  // external downloader.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(mac), sizeof(mac));
  return (crc & 1) != 0;
}

bool DownloadManager::Init(const char* urls, PatchInfoList* patches, int32_t method) {
  // A proxy has to be released before the next Init. An Init that fails after the proxy was made
  // leaves it in proxy_, with proxyReady_ still false, so the thread does not start it.
  if (proxy_ != nullptr) {
    K7Log(K7LOG_ERROR, "download proxy already exist");
    return false;
  }
  urls_ = urls != nullptr ? urls : "";
  bool external = ChooseExternalDownloader(urls, method);
  proxyReady_ = false;
  if (external) {
    if (!LoadExternalModule()) {
      K7Log(K7LOG_ERROR, "failed to initialize download proxy");
      return false;
    }
    proxy_ = createExternal_();
    if (proxy_ == nullptr) {
      K7Log(K7LOG_ERROR, "failed to initialize download proxy");
      return false;
    }
  } else {
    proxy_ = CreateRasterDownloader();
  }
  // Static, so the pointer stays valid even if the proxy keeps it after Init returns.
  static const PatchInfoList kNone;
  if (!proxy_->Init(this, urls_.c_str(), patches != nullptr ? patches : &kNone)) {
    K7Log(K7LOG_ERROR, "failed to initialize download proxy");
    return false;
  }
  // The torrent proxy knows its total only once its torrents are added: the check comes after,
  // so it covers the download. The external proxy asks for it itself.
  if (!external && !CheckDiskSpace()) {
    K7Log(K7LOG_ERROR, "not enough disk space");
    return false;
  }
  // Set last, once the proxy is prepared and the space is checked; the event then cuts short the
  // thread's wait in RunProxy.
  proxyReady_ = true;
  CvSetEvent(wake_);
  return true;
}

void DownloadManager::StartThread() {
  // Counts every call, including those refused below. The handle stays set when the thread ends,
  // so a second call does not start another.
  threadStarts_.fetch_add(1);
  if (thread_ != nullptr) {
    K7Log(K7LOG_ERROR, "download thread already started");
    return;
  }
  thread_ = CvBeginThread(&DownloadThreadProc, this, 0);
  if (thread_ == nullptr) K7Log(K7LOG_ERROR, "can not create the download thread");
}

// ---- the download thread ----

int DownloadManager::RunProxy() {
  while (!proxyReady_.load()) {
    if (stopping_.load()) return kRunStopped;
    // The wait is bounded, so both flags are looked at again even when no event arrives.
    CvWaitForSyncObject(wake_, 1000);
  }
  if (stopping_.load()) return kRunStopped;
  {
    std::lock_guard<std::mutex> hold(countersLock_);
    counters_ = TransferCounters();
  }
  if (!proxy_->Start()) return kRunCannotStart;
  running_ = true;
  bool ok = proxy_->Run();
  // Tested before the result of Run, so that a transfer broken off by the shutdown counts as
  // stopped and not as a failure that ends the process with a box.
  if (stopping_.load()) return kRunStopped;
  if (ok && running_.load()) return OnDownloadFinished() ? kRunDone : kRunFailed;
  return kRunFailed;
}

bool DownloadManager::OnDownloadFinished() {
  if (proxy_ == nullptr) return false;
  // This runs on the download thread, after Run has returned.
  GetPatchApp()->SetState(PS_APPLYING);
  return true;
}

// ---- the window's calls ----

void DownloadManager::Pause() {
  ++pauseCalls;
  if (proxy_ != nullptr) proxy_->Pause();
}

void DownloadManager::Resume() {
  ++resumeCalls;
  if (proxy_ != nullptr) proxy_->Resume();
}

bool DownloadManager::GetDownloadProgress(int64_t* done, int64_t* total, bool need_session) {
  // When a session is asked for and there is none, the outputs are left untouched.
  if (need_session && (proxy_ == nullptr || proxy_->GetSessionStatus() == nullptr)) return false;
  *done = progress_.done.load();
  *total = progress_.total.load();
  return true;
}

void DownloadManager::ReleaseProxy() {
  FreeProxy();
  proxyReady_ = false;
}

int DownloadManager::SaveResumeData() {
  ++saveResumeCalls;
  if (proxy_ == nullptr || proxy_->IsExternal() != 0) return 1;
  // The cast holds because Init makes every proxy that is not external with
  // CreateRasterDownloader. The answer is 0 after a save and 1 when there was nothing to save.
  static_cast<RasterDownloader*>(proxy_)->SaveAll();
  return 0;
}

// ---- disk space ----

int64_t GetFolderFilesSize(const char* folder) {
  // Adds up the files directly in the folder, without those in subfolders; a folder that can not
  // be opened counts as 0.
  int64_t sum = 0;
  dirent_t entry;
  HANDLE find = CvOpenDir(folder, &entry);
  if (find == INVALID_HANDLE_VALUE || find == nullptr) return 0;
  do {
    if ((entry.dwFileAttributes & CV_FILE_ATTRIBUTE_DIRECTORY) == 0) sum += static_cast<int64_t>(CvGetFileSize(&entry));
  } while (CvReadDir(find, &entry));
  CvCloseDir(find);
  return sum;
}

void FormatDiskShortfall(char* out, int size, const char* slotText, uint64_t shortfall) {
  float quotient;
  const char* unit;
  // The limits are strict: 1610612736 bytes give 1.5 and "GB", but exactly 1073741824 still give
  // 1024.0 and "MB".
  if (shortfall > 1073741824ull) {
    quotient = static_cast<float>(shortfall) / 1073741824.0f;
    unit = "GB";
  } else if (shortfall > 1048576ull) {
    quotient = static_cast<float>(shortfall) / 1048576.0f;
    unit = "MB";
  } else if (shortfall > 1024ull) {
    quotient = static_cast<float>(shortfall) / 1024.0f;
    unit = "KB";
  } else {
    quotient = static_cast<float>(shortfall);
    unit = "B";
  }
  // The slot's text comes from the page: it is used as a format only when its conversions are the
  // two this call passes.
  const char* format = slotText != nullptr && FitsShortfallFormat(slotText) ? slotText : "not enough disk free space about %.1f%s";
  CvFormatString(out, size, format, static_cast<double>(quotient), unit);
}

bool DownloadManager::CheckDiskSpace() {
  std::lock_guard<std::mutex> hold(diskLock_);
  // Only the first call measures; later ones return true at once. The lock is held while the box
  // is up, so a second caller waits instead of passing.
  if (diskCheckDone_) return true;
  diskCheckDone_ = true;
  // The current directory may be the Working link; the query follows it to the install volume.
  int64_t free = GetFreeDiskBytes(".");
  int64_t need = progress_.total.load() + kDiskReserve;
  int64_t have = GetFolderFilesSize("patch_data");
  // Files already in patch_data count as downloaded. If total and reserve make 900 and 300 are
  // there, 600 are needed; with 500 free the shortfall is 100. More on disc than needed gives 0,
  // not a negative need.
  need = need > have ? need - have : 0;
  // A failed query does not block the download.
  if (free < 0) {
    K7Log(K7LOG_ERROR, "can not query the free disk space");
    return true;
  }
  // Free space exactly equal to the need is not enough.
  if (need < free) return true;
  EndForDiskShortfall("not enough disk space", static_cast<uint64_t>(need - free));
}

void EndForDiskShortfall(const char* what, uint64_t shortfall) {
  PatchApp* app = GetPatchApp();
  // The extra 64 bytes leave room for the number and unit put into a message of full length.
  char text[PatchApp::kMessageSize + 64];
  FormatDiskShortfall(text, sizeof(text), app->messages[MSG_INSUFFICIENT_VOLUME], shortfall);
  char shown[sizeof(text)];
  if (CvMultiToAcp(shown, sizeof(shown), text) == 0) CvCopySafeUtf(shown, sizeof(shown), text);
  K7Log(K7LOG_ALWAYS, "%s: %lld bytes short", what, static_cast<long long>(shortfall));
  CryMessageBox(shown, "error", MB_OK);
  // CheckDiskSpace has no return statement after its call to this function, so this must not come
  // back.
  CvTerminateCurrentProcess(0);
}
