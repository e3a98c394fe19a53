// DownloadManager: owner of the download of the patch pieces (process-wide, made by the patch
// worker with CreateDownloadManager, deleted at shut-down with DestroyDownloadManager).
//
// Init chooses the download proxy (the built-in torrent proxy, or the external downloader module
// libtessel.so loaded from beside the program), sets it up and checks the free disk space; the
// state change PS_PRE_DOWNLOADING -> PS_DOWNLOADING starts the download thread (StartThread), which
// runs the proxy to its end and moves the patch to PS_APPLYING. The manager keeps the progress
// record the window shows and the catalog of pieces that the patch application works through, and
// it is the proxy's IDownloaderStub (downloader_api.h).
//
// A proxy that cannot start or fails ends the process after its message box (exit code -1); too
// little disk space ends it with 0 after the box. A download cut short by the destruction ends
// quietly: the destructor stops the thread and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/singleton.h"
#include "common/system/handle.h"
#include "patcher/engine/downloader_api.h"
#include "patcher/engine/patch_info.h"

class DownloadManager : public singleton<DownloadManager>, public IDownloaderStub {
 public:
  // Results of RunProxy.
  static constexpr int kRunDone = 0;
  static constexpr int kRunFailed = 1;
  static constexpr int kRunCannotStart = 8;
  static constexpr int kRunStopped = 9;  // cut short by the destruction: nothing to report

  // Headroom the disk check asks for beyond the download itself.
  static constexpr int64_t kDiskReserve = 209715200;

  DownloadManager();
  virtual ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // ---- IDownloaderStub ----
  bool Exit(bool terminate) override;
  bool RequestDiskCheck(int skip, int second) override;
  // The proxy's own access; it writes through the pointer (the torrent proxy when it shuts down).
  TransferCounters* GetTransferCounters() override { return &counters_; }
  DownloadProgress* GetProgress() override { return &progress_; }
  PatchCatalog* GetCatalog() override { return &catalog_; }
  void AddCatalogEntry(uint32_t from, uint32_t to, uint32_t chunk, const char* name) override;
  void LogMessage(const char* fmt, ...) override;
  void LogWarning(const char* fmt, ...) override;
  void LogError(const char* fmt, ...) override;
  bool KeepRunning() override { return !stopping_.load(); }

  // ---- the patch run and the window ----
  bool Init(const char* urls, PatchInfoList* patches, int32_t method);
  // Starts the download thread once; a second call is logged and ignored.
  void StartThread();
  void Pause();
  void Resume();
  void ReleaseProxy();
  // 1 with no proxy or an external one; else the torrent proxy saves its state, 0.
  int SaveResumeData();
  // The progress for the window: false (nothing written) when need_session is set and the proxy
  // has no session status yet; the total alone is read before the download starts.
  bool GetDownloadProgress(int64_t* done, int64_t* total, bool need_session);
  // A copy of the transfer counters for any thread (null out: nothing). They are zero from the
  // proxy's start until the proxy is released (ReleaseProxy, or the manager's end), when the
  // torrent proxy fills them; a copy is never taken halfway through either.
  void CopyTransferCounters(TransferCounters* out);
  // How often the window asked to pause, resume and save (its calls are made on its own thread).
  int pauseCalls = 0;
  int resumeCalls = 0;
  int saveResumeCalls = 0;
  // Once per manager: ends the process (after the slot-0 box, exit code 0) when the install
  // volume lacks the room for the download; true otherwise.
  bool CheckDiskSpace();

  // The download thread's work (public for the thread procedure).
  int RunProxy();
  bool OnDownloadFinished();

  IDownloaderProxy* Proxy() const { return proxy_; }
  bool ProxyReady() const { return proxyReady_.load(); }
  bool Running() const { return running_.load(); }
  // What Init was given: the downloader addresses (also handed to the proxy).
  const std::string& Urls() const { return urls_; }
  int ThreadStarts() const { return threadStarts_.load(); }
  // The external module's file; by default libtessel.so beside the program.
  static void SetExternalModulePath(const std::string& path);

 private:
  bool LoadExternalModule();
  void FreeProxy();

  IDownloaderProxy* proxy_ = nullptr;
  std::atomic<bool> running_{false};
  HANDLE thread_ = nullptr;
  std::atomic<bool> proxyReady_{false};
  TransferCounters counters_;
  DownloadProgress progress_;
  PatchCatalog catalog_;
  bool diskCheckDone_ = false;

  std::mutex catalogLock_;
  std::mutex countersLock_;  // the zeroing at the start, the proxy's release and the copies
  std::mutex diskLock_;
  std::atomic<bool> stopping_{false};
  HANDLE wake_ = nullptr;  // set when the proxy is ready or the manager stops
  std::atomic<int> threadStarts_{0};
  std::string urls_;
  void* module_ = nullptr;
  CreateTesselDownloaderFn createExternal_ = nullptr;
  DestroyTesselDownloaderFn destroyExternal_ = nullptr;
};

bool CreateDownloadManager();
void DestroyDownloadManager();
inline DownloadManager* GetDownloadManager() { return DownloadManager::Instance(); }

// True for the external downloader: urls starts with "http://" and the method is 1, or 2 with the
// lowest bit of the CRC-32 of the 32-byte MAC text set.
bool ChooseExternalDownloader(const char* urls, int32_t method);
// The sum of the sizes of the files directly in folder (sub-folders not counted).
int64_t GetFolderFilesSize(const char* folder);
// The slot-0 text for a shortfall: the page's text when it holds exactly one floating conversion
// followed by one string conversion, else the built-in one; the shortfall in GB, MB, KB or B.
void FormatDiskShortfall(char* out, int size, const char* slotText, uint64_t shortfall);
// Logs `what` with the shortfall, shows the page's shortfall message and ends the process with 0,
// the planned end of a run that cannot fit on the volume.
[[noreturn]] void EndForDiskShortfall(const char* what, uint64_t shortfall);
// The text of the "Fatal Error" box that ends a failed download: it asks the user to contact the
// maker's support at supportUrl (the configuration's support_url; empty or null: no address).
std::string FatalErrorText(const char* supportUrl);
// Bytes available to the caller on the volume of path; -1 when it cannot be queried.
int64_t GetFreeDiskBytes(const char* path);
