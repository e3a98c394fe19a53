// DownloadManager: owner of the download of the patch pieces (process-wide, made by the patch
// worker with CreateDownloadManager, deleted at shut-down with DestroyDownloadManager). The patch
// run hands it the downloader addresses, the patch list and the download method (Init); the state
// change PS_PRE_DOWNLOADING -> PS_DOWNLOADING starts its download thread (StartThread).
//
// Only the calls the patch run makes exist so far; their bodies wait in not_built_yet.cpp, which
// keeps what Init was given and counts the thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/singleton.h"
#include "patcher/engine/patch_info.h"

class DownloadManager : public singleton<DownloadManager> {
 public:
  DownloadManager() = default;
  virtual ~DownloadManager() = default;
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  bool Init(const char* urls, PatchInfoList* patches, int32_t method);
  void StartThread();
  // The window's calls: pause and resume of the download, the resume data kept before the process
  // ends, the proxy let go before patches are applied, and the progress (false while the proxy has
  // no session status; total alone is read before the download starts).
  void Pause();
  void Resume();
  void SaveResumeData();
  void ReleaseProxy();
  bool GetDownloadProgress(int64_t* done, int64_t* total, bool need_session);

  // Kept by the placeholder bodies until the manager is built.
  std::string initUrls;
  PatchInfoList initPatches;
  int32_t initMethod = -1;
  int initCalls = 0;
  std::atomic<int> threadStarts{0};
  int pauseCalls = 0;
  int resumeCalls = 0;
  int saveResumeCalls = 0;
  int releaseProxyCalls = 0;
  bool sessionReady = false;
  int64_t progressDone = 0;
  int64_t progressTotal = 0;
};

bool CreateDownloadManager();
void DestroyDownloadManager();
inline DownloadManager* GetDownloadManager() { return DownloadManager::Instance(); }
