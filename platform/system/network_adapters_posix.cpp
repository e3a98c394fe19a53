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

// Joins two kernel sources: the route table names the adapter of the default route, and getifaddrs
// gives addresses and link data. An adapter appears in that list as separate AF_INET, AF_INET6 and
// AF_PACKET entries, so the functions match entries by name or index to get from an IP address to
// a hardware address. Each lookup takes a fresh list and frees it before returning, so results are
// copied out first.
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
      // The columns are interface, destination, gateway and flags, in hexadecimal. "eth0 00000000
      // 0102A8C0 0003" is a match: destination 0 and the lowest flag bit set.
      if (sscanf(line, "%63s %lx %lx %lx", iface, &dest, &gateway, &flags) != 4) continue;
      if (dest != 0 || (flags & 0x1UL) == 0) continue;  // RTF_UP
      // A name that does not fit is skipped, not cut, since a cut name would match no adapter or
      // the wrong one.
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
    // getifaddrs may give an entry without an address, so the null test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (strcmp(a->ifa_name, adapter) != 0) continue;
    *ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    found = true;
  }
  freeifaddrs(list);
  return found;
}

namespace {

// The caller must have checked that the entry is AF_INET. The result is in host byte order, like
// the ip arguments it is compared with.
uint32_t Ipv4Of(const struct ifaddrs* a) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
}

// The link-layer entry of an adapter, when a is one.
const sockaddr_ll* LinkOf(const struct ifaddrs* a) {
  // The returned pointer leads into the getifaddrs list and is valid only until freeifaddrs.
  if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) return nullptr;
  return reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
}

const sockaddr_ll* EthernetTypeLink(const struct ifaddrs* a) {
  const sockaddr_ll* link = LinkOf(a);
  if (link == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) return nullptr;
  if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen < 6) return nullptr;
  return link;
}

void CopyMac(const sockaddr_ll* link, uint8_t mac[8]) {
  memset(mac, 0, 8);
  // sll_halen can be larger than 8 for some link types, while sll_addr holds 8 bytes, so the copy
  // is capped. Shorter addresses keep the zero padding.
  memcpy(mac, link->sll_addr, link->sll_halen < 8 ? link->sll_halen : 8);
}

}  // namespace

// The first pass finds which adapter owns ip and whether any IPv4 address exists; the second looks
// for that adapter's link entry. mac is written only when the result is 0.
int CvGetAdapterMac(uint32_t ip, uint8_t mac[8]) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 3;
  bool anyAddress = false;
  std::string owner;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    anyAddress = true;
    if (owner.empty() && Ipv4Of(a) == ip) owner = a->ifa_name;
  }
  // Starts as "no such adapter" and changes to 0 only on a match, which also ends the loop below.
  int result = anyAddress ? 4 : 1;
  for (struct ifaddrs* a = list; a != nullptr && result == 4 && !owner.empty(); a = a->ifa_next) {
    const sockaddr_ll* link = EthernetTypeLink(a);
    if (link == nullptr || owner != a->ifa_name) continue;
    CopyMac(link, mac);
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

bool CvGetLargestAdapterMac(uint8_t mac[8]) {
  if (mac == nullptr) return false;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  uint8_t best[8] = {};
  bool found = false;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    const sockaddr_ll* link = EthernetTypeLink(a);
    if (link == nullptr) continue;
    uint8_t candidate[8];
    CopyMac(link, candidate);
    // memcmp compares bytes as unsigned values from the first on, so a4:00:00:00:00:00 ranks above
    // 02:ff:ff:ff:ff:ff.
    if (!found || memcmp(candidate, best, sizeof best) > 0) memcpy(best, candidate, sizeof best);
    found = true;
  }
  freeifaddrs(list);
  if (found) memcpy(mac, best, sizeof best);
  return found;
}

// For each matching address entry an inner pass finds the link entry of the same adapter. An
// adapter without one is still listed, with its name and a mac_length of 0.
bool CvListAdaptersOfAddress(uint32_t ip, std::vector<CvNetworkAdapter>* out) {
  if (out == nullptr) return false;
  out->clear();
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || Ipv4Of(a) != ip) continue;
    // An address entry may carry a label ("eth0:1"); the index (the kernel drops the label when
    // asked for it) leads to the adapter's own link entry and name.
    CvNetworkAdapter adapter;
    adapter.name = a->ifa_name;
    adapter.index = if_nametoindex(a->ifa_name);
    for (struct ifaddrs* l = list; l != nullptr; l = l->ifa_next) {
      const sockaddr_ll* link = LinkOf(l);
      if (link == nullptr) continue;
      // Matches by index when the kernel gave one, so "eth0:1" reaches the entry of "eth0";
      // otherwise the names must be equal.
      if (adapter.index != 0 ? static_cast<unsigned>(link->sll_ifindex) != adapter.index : adapter.name != l->ifa_name)
        continue;
      adapter.name = l->ifa_name;
      adapter.index = static_cast<unsigned>(link->sll_ifindex);
      adapter.mac_length = link->sll_halen < 8 ? link->sll_halen : 8;
      CopyMac(link, adapter.mac);
      break;
    }
    bool listed = false;
    // The check runs after the label has been replaced by the adapter's name, so two labels of one
    // adapter give a single item.
    for (const CvNetworkAdapter& known : *out) listed = listed || known.name == adapter.name;
    if (!listed) out->push_back(adapter);
  }
  freeifaddrs(list);
  return true;
}
