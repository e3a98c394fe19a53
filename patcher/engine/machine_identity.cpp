// The machine's identity for the patch service: the host address and its adapter's MAC text; and
// the other adapter lookups of the engine (the largest hardware address, the adapters of an address).
#include <cstring>

#include "common/log/log.h"
#include "common/text/format.h"
#include "patcher/engine/system_checks.h"
#include "platform/system/network_adapters.h"

bool GetHostIp(uint32_t* ip) {
  uint32_t found = 0;
  if (!CvGetHostIp(&found)) return false;
  char text[64];
  CvFormatString(text, sizeof text, "%u.%u.%u.%u", (found >> 24) & 0xFF, (found >> 16) & 0xFF, (found >> 8) & 0xFF,
                 found & 0xFF);
  K7Log(K7LOG_ALWAYS, "IP #%d: %s\n", 1, text);
  *ip = found;
  return true;
}

int GetAdapterMac(uint32_t ip, uint8_t mac[8]) { return CvGetAdapterMac(ip, mac); }

bool GetMacAddressText(char* text, int size) {
  uint32_t ip = 0;
  if (!GetHostIp(&ip)) return false;
  uint8_t mac[8] = {};
  bool found = GetAdapterMac(ip, mac) == 0;
  if (!found) memset(mac, 0, sizeof mac);
  if (text != nullptr && size > 0) {
    CvFormatString(text, size, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  return found;
}

bool GetLargestAdapterMac(uint8_t mac[8]) { return CvGetLargestAdapterMac(mac); }

std::vector<CvNetworkAdapter> ListAdaptersOfAddress(uint32_t ip) {
  std::vector<CvNetworkAdapter> adapters;
  if (!CvListAdaptersOfAddress(ip, &adapters)) K7Log(K7LOG_WARNING, "can not list the network adapters");
  return adapters;
}
