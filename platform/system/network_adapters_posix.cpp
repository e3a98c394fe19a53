// Network adapters from getifaddrs: AF_INET entries give the addresses, AF_PACKET entries the
// hardware type and address of each adapter.
#include "platform/system/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

bool CvDefaultRouteAdapter(const char* route_file, char* name, int size) {
  if (name == nullptr || size <= 0) return false;
  FILE* f = fopen(route_file != nullptr ? route_file : "/proc/net/route", "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  // The first line names the columns.
  if (fgets(line, sizeof line, f) != nullptr) {
    while (!found && fgets(line, sizeof line, f) != nullptr) {
      char iface[64];
      unsigned long dest = 1, gateway = 0, flags = 0;
      if (sscanf(line, "%63s %lx %lx %lx", iface, &dest, &gateway, &flags) != 4) continue;
      if (dest != 0 || (flags & 0x1UL) == 0) continue;  // RTF_UP
      if (strlen(iface) + 1 > static_cast<size_t>(size)) continue;
      strcpy(name, iface);
      found = true;
    }
  }
  fclose(f);
  return found;
}

bool CvGetHostIp(uint32_t* ip) {
  char adapter[IF_NAMESIZE + 1];
  if (ip == nullptr || !CvDefaultRouteAdapter(nullptr, adapter, sizeof adapter)) return false;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (strcmp(a->ifa_name, adapter) != 0) continue;
    *ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    found = true;
  }
  freeifaddrs(list);
  return found;
}

int CvGetAdapterMac(uint32_t ip, uint8_t mac[8]) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 3;
  bool anyAddress = false;
  std::string owner;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    anyAddress = true;
    if (owner.empty() && ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == ip) {
      owner = a->ifa_name;
    }
  }
  int result = anyAddress ? 4 : 1;
  for (struct ifaddrs* a = list; a != nullptr && result == 4 && !owner.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (owner != a->ifa_name || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen < 6) continue;
    memset(mac, 0, 8);
    memcpy(mac, link->sll_addr, link->sll_halen < 8 ? link->sll_halen : 8);
    result = 0;
  }
  freeifaddrs(list);
  return result;
}

bool CvHasIpv6() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    found = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6;
  }
  freeifaddrs(list);
  return found;
}
