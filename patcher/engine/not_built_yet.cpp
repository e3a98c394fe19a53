// Placeholder bodies of calls into modules that are not built yet. Each logs
// "<name>: not built yet" the first time it runs and does the least that lets the patcher go on.
#include <atomic>

#include "common/log/log.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/system_checks.h"

namespace {

// The exchange sets the flag and reads its old value in one step, so just one thread logs the line
// even when several arrive together.
void NotBuiltYet(std::atomic<bool>& said, const char* name) {
  if (!said.exchange(true)) K7Log(K7LOG_WARNING, "%s: not built yet", name);
}

// The static flag sits inside the expansion, so each place of use has its own and logs once. The
// do-while makes it a single statement that takes a semicolon.
#define CV_NOT_BUILT_YET(name)                   \
  do {                                           \
    static std::atomic<bool> said_{false};       \
    NotBuiltYet(said_, name);                    \
  } while (0)

}  // namespace

bool PatchApp::InitWindow() {
  CV_NOT_BUILT_YET("InitWindow");
  // True lets a caller that checks the result carry on without a window.
  return true;
}

void UpdatePatchWindow() { CV_NOT_BUILT_YET("UpdatePatchWindow"); }
void DestroyPatchWindow() { CV_NOT_BUILT_YET("DestroyPatchWindow"); }

bool InitExceptionHandler(const char*, const char*, bool) {
  CV_NOT_BUILT_YET("InitExceptionHandler");
  return true;
}
void CleanupExceptionHandler() { CV_NOT_BUILT_YET("CleanupExceptionHandler"); }

void LaunchClient() { CV_NOT_BUILT_YET("LaunchClient"); }

void RegisterCrashReportSecret(const void*, size_t) { CV_NOT_BUILT_YET("RegisterCrashReportSecret"); }

// ---- machine checks ----

bool GetMacAddressText(char* text, int size) {
  CV_NOT_BUILT_YET("GetMacAddressText");
  // The text is emptied as well, so a caller that ignores the false result still reads a
  // terminated string.
  if (size > 0) text[0] = 0;
  return false;
}

void PatchApp::CheckOsVersion() { CV_NOT_BUILT_YET("PatchApp::CheckOsVersion"); }

bool CreateWmiClient() {
  CV_NOT_BUILT_YET("CreateWmiClient");
  return true;
}

// One shared object, built on the first call; the pointer is never null and must not be deleted.
WmiClient* GetWmiClient() {
  static WmiClient client;
  return &client;
}

bool WmiClient::GetVideoDrivers(DriverInfoList*) {
  CV_NOT_BUILT_YET("WmiClient::GetVideoDrivers");
  // The list is not touched, so it keeps whatever the caller put in it.
  return false;
}

bool WmiClient::GetNetworkDrivers(DriverInfoList*) {
  CV_NOT_BUILT_YET("WmiClient::GetNetworkDrivers");
  return false;
}

void PatchApp::CheckDrivers(const DriverInfoList&, const DriverInfoList&) { CV_NOT_BUILT_YET("PatchApp::CheckDrivers"); }

void Firewall::AddRule() { CV_NOT_BUILT_YET("Firewall::AddRule"); }

// ---- user settings ----

void LoadUserSettings() { CV_NOT_BUILT_YET("LoadUserSettings"); }
