// The patch states and the patch run: the worker's job from the page's hand-over until a download
// proxy is ready (or the run has ended early with nothing to download, or has failed).
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/system/desktop.h"
#include "common/log/log.h"
#include "common/text/format.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/system_checks.h"
#include "patcher/engine/user_settings.h"
#include "patcher/fs/mount_table.h"
#include "platform/system/message_box.h"
#include "platform/ui/window_messages.h"

const char* PatchStateName(int32_t state) {
  static const char* const kNames[] = {
      "PS_INIT",          "PS_QUERY_SERVICE",   "PS_QUERY_UPDATE_PATCHER", "PS_UNPACK",
      "PS_QUERY_PATCH",   "PS_VERIFY_MASTER_PAK", "PS_INIT_DOWNLOAD",      "PS_PRE_DOWNLOADING",
      "PS_DOWNLOADING",   "PS_PAUSE",           "PS_APPLYING",             "PS_COMPLETED",
  };
  if (state < 0 || state >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "PS_UNKNOWN";
  return kNames[state];
}

int32_t PatchApp::SetState(int32_t next) {
  K7Log(K7LOG_ALWAYS, "NOTICE: set state (%d)", next);
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    int32_t current = state;
    if (next == current) {
      K7Log(K7LOG_ALWAYS, "ERROR: duplicate state (%d)", next);
      return 0;
    }
    if (next == PS_DOWNLOADING && current == PS_PRE_DOWNLOADING) {
      DownloadManager* manager = GetDownloadManager();
      if (manager != nullptr) {
        manager->StartThread();
      } else {
        K7Log(K7LOG_ERROR, "no download manager to start");
      }
    }
    CvPostWindowMessage(WM_PATCH_STATE, static_cast<uintptr_t>(current), next);
    state = next;
    // Told to the page under the same lock: the window answers a state's message with the next
    // state from its own thread, and the page must hear the two in the order they were set.
    // The page call only queues the message for the browser.
    return GetPageLink()->P2WStageChanged(PatchStateName(next));
  }
}

// A failure while shut-down is under way is the stop, not a fault of the run: the worker then
// ends quietly instead of ending the process under the shut-down's feet.
bool PatchApp::RunStopped(const char* where) const {
  if (!StopRequested()) return false;
  K7Log(K7LOG_ALWAYS, "patch run stopped (%s)", where);
  return true;
}

namespace {

void ShowErrorText(const char* text) { CryMessageBox(text, "error", MB_OK); }

}  // namespace

bool PatchApp::RunPatch() {
  // A failure: the run's result, after the box of the given message slot (-1: none). A stop
  // request turns every failure into a quiet end.
#define CV_RUN_FAIL(where, slot)              \
  do {                                        \
    if (RunStopped(where)) return true;       \
    if ((slot) >= 0) ShowMessage(slot);       \
    return false;                             \
  } while (0)

  // 1. The page's settings (service addresses, messages, downloader parameter) come first.
  K7Log(K7LOG_ALWAYS, "waiting for the page's settings");
  switch (GetPageLink()->WaitConfig(StopEvent())) {
    case PageLink::kStopped:
      K7Log(K7LOG_ALWAYS, "patch run stopped (waiting for the page)");
      return true;
    case PageLink::kPageFailed:
      K7Log(K7LOG_ERROR, "the page failed to load");
      return false;
    case PageLink::kConfigArrived:
      break;
  }

  // 2.
  if (!CreateDownloadManager()) {
    K7Log(K7LOG_ERROR, "failed to instantiate DownloadManager");
    return false;
  }
  if (!CreateDuskmereFileSystem()) {
    K7Log(K7LOG_ERROR, "failed to instantiate Duskmere file system");
    return false;
  }

  // 3, 4. The install volume.
  uint32_t sectorSize = GetDuskmereFileSystem()->GetSectorSize();
  if (sectorSize != 512) {
    char text[128];
    CvFormatString(text, sizeof(text), "Can't support sector size(%d)", static_cast<int>(sectorSize));
    K7Log(K7LOG_ERROR, "%s", text);
    ShowErrorText(text);
    return false;
  }
  char cwd[260];
  CvCurrentDir(cwd, sizeof(cwd));
  if (!DuskmereFileSystem::IsNtfsVolume(cwd)) {
    K7Log(K7LOG_ERROR, "Only support NTFS file system.");
    ShowErrorText("Only support NTFS file system.");
    return false;
  }

  // 5, 6.
  CheckOsVersion();
  client.SetStopCheck([this] { return StopRequested(); });
  if (!client.Open()) {
    K7Log(K7LOG_ERROR, "Failed to Open PatchClient!");
    return false;
  }

  // A patch that a kill or crash cut short is finished before anything reads the master.
  if (!FinishInterruptedApply()) CV_RUN_FAIL("finishing a patch cut short", -1);

  // 7. First install: merge the disc strips.
  if (!InstallFirstTime()) CV_RUN_FAIL("disc install", -1);

  // 8, 9.
  int64_t clientRevision = 0;
  if (config.test_mode == 0 && !ReadClientRevision(&clientRevision)) {
    K7Log(K7LOG_WARNING, "Failed to Find Revision!");
    clientRevision = 0;
  }
  K7Log(K7LOG_ALWAYS, "#_version: %lld", static_cast<long long>(GetPatcherRevision()));
  K7Log(K7LOG_ALWAYS, "#rev: %lld", static_cast<long long>(clientRevision));

  // 10. What this installation may do.
  SetState(PS_QUERY_SERVICE);
  if (!client.QueryServices(&service)) {
    K7Log(K7LOG_ERROR, "Failed Query Service Info!");
    CV_RUN_FAIL("service query", MSG_PATCH_SERVER_DOWN);
  }
  LoadUserSettings();

  // 11. A new patcher replaces this one.
  if (config.test_mode == 0 && service.patcher_update) {
    if (!CheckFullPrivilege()) {
      RestartElevated();
      K7Log(K7LOG_ERROR, "failed to restart elevated");
      return false;
    }
    SetState(PS_QUERY_UPDATE_PATCHER);
    if (!client.DownloadPatcherFiles()) {
      K7Log(K7LOG_ERROR, "Failed download new patcher binaries!");
      CV_RUN_FAIL("patcher download", MSG_CDN_FAILED);
    }
    std::vector<std::string> names;
    client.DownloadSupplements(GetPatcherRevision(), &names);
    for (int i = PatchClient::kFirstPlacedFile; i < PatchClient::kPatcherFileCount; ++i)
      names.push_back(PatchClient::kPatcherFiles[i]);
    SelfUpdate(names);
    // Only a refused or undone update comes back: the run fails as a failed download.
    K7Log(K7LOG_ERROR, "failed to update the patcher");
    CV_RUN_FAIL("self-update", MSG_CDN_FAILED);
  }

  // 12.
  if (!service.check_result) {
    K7Log(K7LOG_ERROR, "the patch service refused this client (check_result false)");
    CV_RUN_FAIL("service check", MSG_PATCH_SERVER_DOWN);
  }

  // 13. Test modes end here.
  if (config.test_mode == 2 || config.test_mode == 4) {
    SetState(PS_APPLYING);
    return true;
  }
  if (config.test_mode == 3) {
    SetState(PS_COMPLETED);
    return true;
  }

  // 14. The patches for the installed revision.
  SetState(PS_QUERY_PATCH);
  PatchInfoList patches;
  if (!client.QueryPatches(clientRevision, &patches)) {
    K7Log(K7LOG_ERROR, "Failed Query PatchInfo Info!");
    CV_RUN_FAIL("patch list query", -1);
  }
  K7Log(K7LOG_ALWAYS, "fetched [%d] patch info(s)", static_cast<int>(patches.size()));
  if (patches.empty()) {
    // What a run cut short after its last patch left in patch_data is of no more use.
    if (config.test_mode == 0) CvRemoveDir("patch_data", true);
    SetState(PS_COMPLETED);
    return true;
  }

  // 15, 16.
  if (!CheckFullPrivilege()) {
    K7Log(K7LOG_ALWAYS, "running without full privilege. restarting...");
    RestartElevated();
    K7Log(K7LOG_ERROR, "failed to restart elevated");
    return false;
  }
  Firewall::AddRule();

  // 17. The patch-info files.
  if (!client.DownloadFiles(patches)) {
    K7Log(K7LOG_ERROR, "Failed to download patch info files!");
    CV_RUN_FAIL("patch info download", MSG_TORRENT_DOWN_FAILED);
  }

  // 18.
  if (clientRevision != 0) {
    SetState(PS_VERIFY_MASTER_PAK);
    if (!VerifyMasterPak()) {
      K7Log(K7LOG_ERROR, "master pak has been broken!");
      CV_RUN_FAIL("master pak check", MSG_BROKEN_GAME_DATA);
    }
  }

  // 19. Drivers against the service's recommendations (skipped when the list is not available).
  DriverInfoList serverDrivers;
  if (client.QueryDrivers(&serverDrivers)) {
    CreateWmiClient();
    DriverInfoList network, local;
    if (WmiClient* wmi = GetWmiClient()) {
      wmi->GetNetworkDrivers(&network);
      wmi->GetVideoDrivers(&local);
    }
    local.insert(local.end(), network.begin(), network.end());
    CheckDrivers(serverDrivers, local);
  }

  // 20-22. The download.
  SetState(PS_INIT_DOWNLOAD);
  int32_t method = config.download_method != -1 ? config.download_method
                   : service.download_method != -1 ? service.download_method
                                                    : 0;
  K7Log(K7LOG_ALWAYS, "download method - [%d]", method);
  std::string urls;
  {
    std::lock_guard<std::mutex> hold(PageTextLock());
    urls = std::string(service.ext.c_str()) + "^" + tessel_param.c_str();
  }
  if (!GetDownloadManager()->Init(urls.c_str(), &patches, method)) {
    K7Log(K7LOG_ERROR, "Failed to init download manager!");
    CV_RUN_FAIL("download set-up", -1);
  }
  SetState(PS_PRE_DOWNLOADING);
  return true;
#undef CV_RUN_FAIL
}
