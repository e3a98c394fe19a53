// PatchApp: the patcher's application object. One process-wide instance (GetPatchApp) holds the
// patch state, the configuration values, the launch arguments and what was parsed from them, the
// user-message texts, the two single-instance mutexes and the worker thread.
//
// The program's entry (patcher/ui) runs Init once, then Run until the quit message, then Shutdown.
// Init prepares the working and save-game folders, the log, the configuration and the launch
// arguments, takes the mutexes, creates the window and starts the worker, which runs the patch
// (RunPatch, patch_run.cpp): it waits for the page's settings, asks the patch service through the
// service client (client, service) and readies the download, moving the patch state (SetState).
// Other modules reach the instance only through GetPatchApp and read or write the public fields
// below (state, messages, login key, channel, launcher URLs, configuration, parsers, ...).
//
// Stopping: the worker and everything it waits on watch one stop request (StopEvent). Shutdown
// raises it first and gives the worker a bounded time to end before anything the worker uses is
// destroyed; a worker that does not end in time ends the process (logged, log flushed).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/cry_string.h"
#include "common/system/handle.h"
#include "patcher/engine/launch_tokens.h"
#include "patcher/engine/patch_client.h"
#include "patcher/engine/patch_config.h"
#include "patcher/engine/patch_info.h"
#include "patcher/engine/patch_state.h"
#include "patcher/engine/patcher_revision.h"
#include "patcher/engine/service_info.h"
#include "patcher/engine/user_settings.h"
#include "platform/system/machine.h"

class Data;

// The named mutexes: the patcher's own and the game client's single-instance name.
inline constexpr const char* kPatcherMutexName = "k7LumenfieldPatch";
inline constexpr const char* kClientMutexName = "Lumenfield";

// User-message slots: the defaults of slots 0..10 are set at construction; the page replaces all.
enum PatchMessage {
  MSG_INSUFFICIENT_VOLUME = 0,
  MSG_PATCH_SERVER_DOWN = 1,
  MSG_BROKEN_GAME_DATA = 2,
  MSG_CDN_FAILED = 3,
  MSG_TORRENT_DOWN_FAILED = 4,
  MSG_CAUTIOUS_DRIVER = 5,
  MSG_DRIVER_NETWORK = 6,
  MSG_DRIVER_VIDEO = 7,
  MSG_DRIVER_HELP = 8,
  MSG_SERVICE_PACK_WARNING = 9,
  MSG_WARNING_MULTI_CLIENT = 10,
  MSG_NEXT_MEDIA = 11,
};

class PatchApp {
 public:
  static constexpr int kMessageCount = 12;
  static constexpr int kMessageSize = 512;
  static constexpr int kLoginKeySize = 2048;
  static constexpr int kLauncherUrlCount = 7;
  static constexpr int kChannelUnknown = 7;
  static constexpr unsigned kTickMs = 25;
  static constexpr unsigned kDefaultWorkerStopMs = 10000;

  PatchApp();
  ~PatchApp();
  PatchApp(const PatchApp&) = delete;
  PatchApp& operator=(const PatchApp&) = delete;

  // ---- life cycle (the user-interface thread) ----
  // Keeps the program's argument vector (argv[0] the program); called by the entry before Init.
  void SetLaunchArguments(int argc, const char* const* argv);
  const std::vector<std::string>& LaunchArguments() const { return args_; }
  bool Init();
  // The main loop; returns false when the quit message arrives.
  bool Run();
  // Whether a main-loop tick is due at millisecond tick now after one at last (also across a wrap
  // of the 32-bit counter).
  static bool TickDue(uint32_t now, uint32_t last) { return static_cast<uint32_t>(now - last) >= kTickMs; }
  void Shutdown();

  static unsigned WorkerThreadProc(void* app);
  void CloseMutexes();
  void CloseSemaphore();
  bool InitWindow();

  // ---- start-up chores ----
  void BackupLogFile(const char* log_path);
  void Is64BitOs();
  void DeleteUpdateLeftovers();
  // The cut-back after an apply stopped at shut-down, or cut short where its master cannot be put
  // back: the client that carries the revision, then game_pak, each cut to one byte and synced,
  // then game_pak's journal removed. A kill between any two steps leaves an install the next start
  // heals: a client without revision gets the full patch, a master with its journal is put back.
  // A client that cannot be cut stops it (the master and its journal stay for the next start).
  // steps (for tests): how many of the three steps are taken, as if a kill came after them.
  static constexpr int kCutBackSteps = 3;
  bool TruncateInterruptedFiles(int steps = kCutBackSteps);

  // ---- configuration (patch_config.cpp) ----
  bool LoadConfig();
  // Loads from a given text instead of patch.g and the built-in text (length -1: terminated).
  bool LoadConfigText(const char* text, int length);
  // Writes the torrent preferences (bandwidth, transfer cap, queueing, disk cache), the DHT port
  // and a server node to path in the configuration text format; false when it cannot be written.
  // The page, launch mode and router values are not part of it.
  bool SaveConfig(const char* path) const;

  // ---- launch arguments (launch_args.cpp) ----
  int GetChannelIndex(const char* code) const;
  bool ParseCommandLine();
  void OnLaunchToken(const char* text);
  // The arguments that start the patcher again with what was parsed, one element per argument
  // (argv[0] not included).
  std::vector<std::string> RelaunchArguments() const;
  // The channel code of an index ("cv" .. "kf"); empty for 7 and anything outside the table.
  static const char* ChannelCode(int index);

  // ---- the patch run (the worker; patch_run.cpp) ----
  // From the page's hand-over to a ready download; false ends the process with -1.
  bool RunPatch();
  // Moves the patch state (any thread): a repeat is refused and returns 0; otherwise the change
  // is posted to the window as WM_PATCH_STATE (old, new) and stored, and PS_PRE_DOWNLOADING ->
  // PS_DOWNLOADING starts the download thread, all under one lock, so that racing callers see one
  // order and start one thread; then the page is told the new state's name (outside the lock) and
  // its result is returned. DownloadManager::StartThread runs under that lock, so it must start
  // the thread and return, never set a state itself.
  int32_t SetState(int32_t state);

  // ---- checks and steps of the run built by other modules (not_built_yet.cpp until then) ----
  // The service-pack warning for the running system (its version logged first).
  void CheckOsVersion();
  // The service-pack warning for a system of that version: logged and shown (message slot 9, with
  // the system's name and the needed service pack) when the system is in the warning table without
  // it; true when the box was shown. The run goes on either way.
  bool CheckOsVersion(const CvSystemVersion& version);
  void CheckDrivers(const DriverInfoList& serverList, const DriverInfoList& localList);
  // Merges the disc strips found in stripFolder; revisionOut (may be null) gets the manifest's revision.
  bool MergeStrips(const char* stripFolder, int32_t* revisionOut);
  // Without game_pak: merges the strips of the install disc the installer noted (false when that
  // fails, which ends the run) or those copied into the working folder; true otherwise.
  bool InstallFirstTime();
  bool CheckFullPrivilege();
  // Restarts the patcher elevated; does not come back when it works.
  void RestartElevated();
  // Replaces the patcher's files with the downloaded ones and starts the new patcher; does not
  // come back when it works.
  void SelfUpdate(const std::vector<std::string>& updateList);
  // Restarts the patcher from a fresh copy of its own program file (the old file kept as
  // "<name>._xe"), with the argument "renew"; does not come back.
  void RenewSelf();

  // ---- stopping ----
  // The manual-reset event raised by RequestStop; whatever the worker waits on should wait on it
  // too (WaitOrStop).
  HANDLE StopEvent() const { return stop_event_; }
  void RequestStop();
  bool StopRequested() const;
  // Waits for object or the stop request. Returns the wait result for object (0 signalled, 10000
  // timed out, 1000 failed) or kStopped when the stop request came first.
  static constexpr unsigned kStopped = 2;
  unsigned WaitOrStop(HANDLE object, unsigned ms) const;
  // Sleeps ms or until the stop request; true when stopped.
  bool SleepOrStop(unsigned ms) const;
  void SetWorkerStopTimeout(unsigned ms) { worker_stop_ms_ = ms; }

  // ---- messages ----
  // The built-in text of a slot (the page replaces the texts; its format slots keep these forms).
  static const char* DefaultMessage(int slot);
  // The text of a slot converted for a message box, shown with caption "error" and an OK button.
  int ShowMessage(int slot, const char* caption = "error") const;

  // ---- fields shared with the other modules ----
  HANDLE worker_thread = nullptr;
  HANDLE patcher_mutex = nullptr;
  HANDLE client_mutex = nullptr;
  HANDLE semaphore = nullptr;  // nothing creates it; CloseSemaphore handles it when set
  uint32_t semaphore_wait_result = 0;
  bool client_running = false;
  PatchClient client;
  volatile int32_t state = PS_INIT;
  ServiceInfo service;  // the user settings follow it (user settings file)
  UserSettings user_settings;
  PatchConfig config;
  uint32_t last_tick = 0;
  volatile bool apply_interrupted = false;
  char login_key[kLoginKeySize];
  uint8_t auth_svc = 0;
  OrvelTokenParser* orvel_parser = nullptr;
  DummyProviderMarker* dummy_provider = nullptr;
  ThailandParser* thailand_parser = nullptr;
  CorvaneNFTParser* nft_parser = nullptr;
  char messages[kMessageCount][kMessageSize];
  CryStringT<char> page_url;
  int32_t view_width = 0;
  int32_t view_height = 0;
  CryStringT<char> launcher_urls[kLauncherUrlCount];
  CryStringT<char> tessel_param;
  char working_folder[260];
  int32_t channel_index = 0;
  int32_t launcher_url_count = 0;
  bool allow_64bit = false;
  // The self-update's and the renewal's folder of the patcher's files (empty: the running
  // program's folder) and the pause between retries of a move; tests point them elsewhere.
  std::string self_update_folder;
  unsigned self_update_retry_ms = 1000;

 private:
  bool ApplyConfig(const Data& root);
  void DeleteParsers();
  bool ParseOrvel(const std::vector<std::string>& args);
  bool ParseRegion(const std::vector<std::string>& args);
  bool ParseDefault(const std::vector<std::string>& args);
  void StopWorker();

  bool RunStopped(const char* where) const;

  std::mutex state_lock_;  // SetState's check, thread start, post and store
  std::vector<std::string> args_;
  std::string received_token_;  // the last token from the launcher, kept for the secret list
  bool have_args_ = false;
  HANDLE stop_event_ = nullptr;
  unsigned worker_stop_ms_ = kDefaultWorkerStopMs;
  bool log_installed_ = false;
};

PatchApp* GetPatchApp();


// Start-up helpers with their folder given, so they can run on any folder.
// Deletes the files a self-update leaves behind in folder (names ending in "___", see
// IsUpdateLeftover); returns how many were deleted.
int DeleteUpdateLeftoversIn(const char* folder);
bool IsUpdateLeftover(const char* name);
// Cuts the file to one byte and syncs it; false when it cannot be opened, cut or synced.
bool TruncateToOneByte(const char* path);
