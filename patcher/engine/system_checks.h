// Checks of the machine the patcher runs on, used by the patch run: the network adapter's MAC
// text (sent to the service, and the download method choice), the installed network and video
// drivers (compared with the service's recommended versions, driver_check.cpp), the system
// version's service-pack warning (driver_check.cpp) and the patcher's firewall rule
// (firewall_rule.cpp).
//
// The machine's identity is the hardware address of the adapter that carries the default route
// (platform/system/network_adapters.h); the drivers come from sysfs
// (platform/system/installed_drivers.h) behind WmiClient's operations; the system version is the
// kernel's release numbers (platform/system/machine.h), which no row of the warning table matches:
// its rows are Windows releases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patcher/engine/patch_info.h"
#include "platform/system/machine.h"
#include "platform/system/network_adapters.h"

// The host's IPv4 address (host byte order): the address of the default route's adapter. Logs it.
bool GetHostIp(uint32_t* ip);
// The hardware address of the adapter that carries ip into mac (8 bytes, the last two 0):
// 0 found, 1 no address table, 3 no adapter list, 4 no such adapter.
int GetAdapterMac(uint32_t ip, uint8_t mac[8]);
// The MAC text "XX-XX-XX-XX-XX-XX" of the adapter that owns the host's address, cut to size; true
// when such an adapter was found. Without a host address the text is left as it was; with an
// address but no adapter it becomes 00-00-00-00-00-00 and the result is false.
bool GetMacAddressText(char* text, int size);
// The largest hardware address, byte by byte, among the machine's Ethernet-type adapters (8 bytes,
// the last two 0); false when no such adapter has one.
bool GetLargestAdapterMac(uint8_t mac[8]);
// The adapters bound to the IPv4 address ip (host byte order); empty when none is, or when the
// adapter list cannot be read.
std::vector<CvNetworkAdapter> ListAdaptersOfAddress(uint32_t ip);

// Reader of the installed drivers (process-wide, made once by the patch run, never destroyed).
// Its root folder is "" for the real system; tests point it at a tree of their own. It is
// connected once the system's device tables under the root can be read; an unconnected client
// (never connected, or released) reads nothing and its readers return false.
class WmiClient {
 public:
  explicit WmiClient(const char* root = "");
  ~WmiClient();
  WmiClient(const WmiClient&) = delete;
  WmiClient& operator=(const WmiClient&) = delete;
  // Ends the connection; the client stays unconnected.
  void Release();
  // Video drivers (kind 0) appended to list.
  bool GetVideoDrivers(DriverInfoList* list);
  // The default route adapter's driver (kind 1) appended to list; false when there is none.
  bool GetNetworkDrivers(DriverInfoList* list);
  bool connected() const { return connected_; }

 private:
  bool connected_ = false;
  std::string root_;
};
bool CreateWmiClient();
WmiClient* GetWmiClient();

// The patcher's own firewall rule; its failure is not the run's concern.
class Firewall {
 public:
  virtual ~Firewall() = default;
  static void AddRule();
  // The two ways of adding the rule: a named inbound rule, else an authorised application.
  static bool AddVistaRule();
  static bool AddXpApplication();
  // The application the rule is for: the running executable's full path (tests may set another).
  static std::string ExecutablePath();
  static void SetExecutablePathForTest(const char* path);
};

// The systems the service-pack warning knows, with the service pack each needs: Windows 7 (6.1)
// needs 1, Windows Vista (6.0) 2 and Windows XP (5.1) 3. No other system is in the table.
struct ServicePackNeed {
  const char* system_name;
  int major, minor;
  int service_pack;
};
// The table's row for a system of that version which lacks the row's service pack; null for a
// system not in the table (every system but Windows), or one with a sufficient service pack.
const ServicePackNeed* FindServicePackNeed(const CvSystemVersion& version);

// The helpers of the driver check (driver_check.cpp).
// "<name>;a.b.c.d" words of driver.log in folder; missing file: empty.
DriverInfoList ReadDriverLog(const char* path);
bool WriteDriverLog(const char* path, const DriverInfoList& list);
// Drops the server entries already warned about (a driver.log entry whose name contains the
// entry's name, with the same four version parts).
void RemoveWarnedDrivers(DriverInfoList* server, const DriverInfoList& warned);
// Whether the local driver is older than the recommended one (the first differing part decides);
// an empty recommended name matches no driver.
bool DriverNeedsWarning(const DriverInfo& server, const DriverInfo& local);
