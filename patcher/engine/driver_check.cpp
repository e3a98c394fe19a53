// The driver and system checks of the patch run: the installed video and network drivers against
// the service's recommended versions, with driver.log remembering what was warned about, and the
// operating-system check.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/path_helpers.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/system/desktop.h"
#include "common/system/process.h"
#include "common/text/code_page.h"
#include "common/text/format.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/system_checks.h"
#include "platform/system/installed_drivers.h"
#include "platform/system/machine.h"
#include "platform/system/message_box.h"

namespace {

std::atomic<WmiClient*> g_wmi{nullptr};

bool IsPlainHttpUrl(const char* url) {
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p != 0; ++p) {
    if (*p <= 0x20 || *p == 0x7F) return false;
  }
  return true;
}

// A page text used as a format: its conversions, in order, must be a prefix of kinds ("s" a
// string, "d" an int), with "%%" taken anywhere; any other text is shown as it stands, so a page
// can never make the formatter read what was not given, or read it as the wrong type.
bool FormatTakes(const char* text, const char* kinds) {
  const char* next = kinds;
  for (const char* p = text; *p != 0; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
    } else if (*next != 0 && p[1] == *next) {
      ++next;
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

// False before the save-game folder is set.
bool DriverLogPath(char* out, int size) {
  char folder[260] = {};
  if (!CvGetSaveGameDir(folder, sizeof folder) || folder[0] == 0) return false;
  CvFormatString(out, size, "%s", JoinPath(folder, "driver.log").c_str());
  return true;
}

}  // namespace

// ---- the drivers behind the management interface's operations ----

WmiClient::WmiClient(const char* root) : root_(root != nullptr ? root : "") {
  if (!CvDriverTablesReadable(root_.c_str())) {
    K7Log(K7LOG_ALWAYS, "Could not connect. Error code = %x", static_cast<unsigned>(errno));
    return;
  }
  connected_ = true;
}

WmiClient::~WmiClient() { Release(); }

void WmiClient::Release() { connected_ = false; }

bool WmiClient::GetVideoDrivers(DriverInfoList* list) {
  if (list == nullptr || !connected_) return false;
  for (const CvInstalledDriver& d : CvReadVideoDrivers(root_.c_str())) {
    K7Log(K7LOG_ALWAYS, "Display Name: %s\n", d.name.c_str());
    K7Log(K7LOG_ALWAYS, "DriverVersion: %d.%d.%d.%d\n", d.version[0], d.version[1], d.version[2], d.version[3]);
    DriverInfo info;
    info.name = d.name.c_str();
    info.kind = 0;
    for (int i = 0; i < 4; ++i) info.version[i] = d.version[i];
    list->push_back(info);
  }
  return true;
}

bool WmiClient::GetNetworkDrivers(DriverInfoList* list) {
  if (list == nullptr || !connected_) return false;
  CvInstalledDriver d;
  if (!CvReadNetworkDriver(root_.c_str(), &d)) return false;
  K7Log(K7LOG_ALWAYS, "ServiceName : %s", d.name.c_str());
  DriverInfo info;
  info.name = d.name.c_str();
  info.kind = 1;
  for (int i = 0; i < 4; ++i) info.version[i] = d.version[i];
  list->push_back(info);
  return true;
}

bool CreateWmiClient() {
  WmiClient* expected = nullptr;
  WmiClient* made = new WmiClient();
  if (!g_wmi.compare_exchange_strong(expected, made)) {
    delete made;
    return false;
  }
  return true;
}

WmiClient* GetWmiClient() { return g_wmi.load(); }

// ---- the checks ----

const ServicePackNeed* FindServicePackNeed(const CvSystemVersion& version) {
  static const ServicePackNeed kTable[] = {
      {"Windows 7", 6, 1, 1},
      {"Windows Vista", 6, 0, 2},
      {"Windows XP", 5, 1, 3},
  };
  if (version.family != CvSystemFamily::kWindowsNt) return nullptr;
  for (const ServicePackNeed& row : kTable) {
    if (row.major == version.major && row.minor == version.minor) {
      return version.service_pack < row.service_pack ? &row : nullptr;
    }
  }
  return nullptr;
}

// A Linux kernel is in no row of the table, whatever its numbers, so this warns about nothing here;
// the version is logged so that a report shows what the patcher ran on.
void PatchApp::CheckOsVersion() {
  CvSystemVersion version{};
  if (!CvGetSystemVersion(&version)) return;
  K7Log(K7LOG_MESSAGE, "system version %s %d.%d, service pack %d",
        version.family == CvSystemFamily::kLinux ? "Linux" : "Windows", version.major, version.minor,
        version.service_pack);
  CheckOsVersion(version);
}

bool PatchApp::CheckOsVersion(const CvSystemVersion& version) {
  const ServicePackNeed* need = FindServicePackNeed(version);
  if (need == nullptr) return false;
  K7Log(K7LOG_ALWAYS, "check os: major(%d) minor(%d) service(%d)", version.major, version.minor, version.service_pack);
  char format[kMessageSize];
  CvMultiToAcp(format, sizeof format, messages[MSG_SERVICE_PACK_WARNING]);
  char text[1024];
  if (FormatTakes(format, "sd")) {
    CvFormatString(text, sizeof text, format, need->system_name, need->service_pack);
  } else {
    CvFormatString(text, sizeof text, "%s", format);
  }
  CryMessageBox(text, "Warning", MB_OK);
  return true;
}

DriverInfoList ReadDriverLog(const char* path) {
  DriverInfoList out;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return out;
  char word[256];
  while (fscanf(f, "%255s", word) == 1) {
    DriverInfo entry;
    char* semi = strchr(word, ';');
    if (semi != nullptr) {
      *semi = 0;
      CvParseVersionParts(semi + 1, entry.version);
    }
    entry.name = word;
    out.push_back(entry);
  }
  fclose(f);
  return out;
}

bool WriteDriverLog(const char* path, const DriverInfoList& list) {
  FILE* f = fopen(path, "w");
  if (f == nullptr) return false;
  bool ok = true;
  for (const DriverInfo& d : list) {
    ok = fprintf(f, "%s;%d.%d.%d.%d\n", d.name.c_str(), d.version[0], d.version[1], d.version[2], d.version[3]) > 0 && ok;
  }
  return fclose(f) == 0 && ok;
}

void RemoveWarnedDrivers(DriverInfoList* server, const DriverInfoList& warned) {
  DriverInfoList kept;
  for (const DriverInfo& s : *server) {
    bool seen = false;
    for (const DriverInfo& w : warned) {
      if (s.name.IsEmpty() || strstr(w.name.c_str(), s.name.c_str()) == nullptr) continue;
      if (memcmp(w.version, s.version, sizeof s.version) == 0) seen = true;
    }
    if (!seen) kept.push_back(s);
  }
  *server = kept;
}

bool DriverNeedsWarning(const DriverInfo& server, const DriverInfo& local) {
  // An empty recommended name would be found in every driver's name.
  if (server.name.IsEmpty() || strstr(local.name.c_str(), server.name.c_str()) == nullptr) return false;
  for (int i = 0; i < 4; ++i) {
    if (server.version[i] != local.version[i]) return server.version[i] > local.version[i];
  }
  return false;
}

void PatchApp::CheckDrivers(const DriverInfoList& serverList, const DriverInfoList& localList) {
  char logPath[300];
  const bool haveLog = DriverLogPath(logPath, sizeof logPath);
  DriverInfoList server = serverList;
  if (haveLog) RemoveWarnedDrivers(&server, ReadDriverLog(logPath));
  for (const DriverInfo& s : server) {
    for (const DriverInfo& l : localList) {
      if (!DriverNeedsWarning(s, l)) continue;
      char format[kMessageSize], kind[kMessageSize], help[kMessageSize];
      CvMultiToAcp(format, sizeof format, messages[MSG_CAUTIOUS_DRIVER]);
      CvMultiToAcp(kind, sizeof kind, messages[l.kind == 1 ? MSG_DRIVER_NETWORK : MSG_DRIVER_VIDEO]);
      CvFormatString(help, sizeof help, "%s", messages[MSG_DRIVER_HELP]);
      char text[1024];
      if (FormatTakes(format, "ss")) {
        CvFormatString(text, sizeof text, format, l.name.c_str(), kind);
      } else {
        CvFormatString(text, sizeof text, "%s", format);
      }
      if (CryMessageBox(text, "warning", MB_YESNO) != IDYES) continue;
      if (IsPlainHttpUrl(help)) {
        CvShellExecute(nullptr, "open", help, nullptr, nullptr, 1);
      } else {
        K7Log(K7LOG_WARNING, "driver help address is not a web address; not opened");
      }
    }
  }
  if (!haveLog || !WriteDriverLog(logPath, serverList)) K7Log(K7LOG_WARNING, "failed to write driver.log");
}
