// The machine's network adapters on this platform, for the patcher's machine identity: the IPv4
// address of the adapter that carries the default route, the hardware address of the adapter
// that owns a given address, the largest hardware address of all, and the adapters bound to an
// address. Read with getifaddrs and the kernel's route table (/proc/net/route); the host name is
// never resolved (on Debian it maps to 127.0.1.1, which no adapter carries).
//
// The adapter kinds that have a machine's identity (Ethernet, 802.11 wireless and the like) all
// report the Ethernet hardware type here: an "Ethernet-type adapter" below is one of that type
// that is not the loopback and has a hardware address of at least six bytes.
//
// The torrent download asks whether the machine has IPv6 before it listens on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cvcommon_api.h"

struct CvNetworkAdapter {
  std::string name;      // the interface name
  unsigned index = 0;    // the interface index (0 when unknown)
  uint8_t mac[8] = {};   // the hardware address, zero-padded to 8 bytes
  int mac_length = 0;    // bytes of it that the adapter has (0: none, as on a tunnel)
};

// The adapter name of the first default route (destination 0, flag up) of a route table in the
// /proc/net/route format (route_file null: the kernel's); false when there is none.
CVCOMMON_API bool CvDefaultRouteAdapter(const char* route_file, char* name, int size);
// The first IPv4 address of the default route's adapter, in host byte order; false when there is
// no default route or its adapter has no IPv4 address.
CVCOMMON_API bool CvGetHostIp(uint32_t* ip);
// The hardware address (6 bytes, then two zero bytes) of the first non-loopback Ethernet-type
// adapter that carries the IPv4 address ip (host byte order). 0: found; 1: no adapter carries an
// IPv4 address at all; 3: the adapter list could not be read; 4: no such adapter.
CVCOMMON_API int CvGetAdapterMac(uint32_t ip, uint8_t mac[8]);
// True when some adapter carries an IPv6 address (the kernel's IPv6 is on), so that a listener on
// the IPv6 wildcard address can be opened.
CVCOMMON_API bool CvHasIpv6();
// The largest hardware address (byte by byte, first byte first) among the Ethernet-type adapters,
// into mac (6 bytes, then two zero bytes); false, mac untouched, when there is none or the
// adapter list cannot be read.
CVCOMMON_API bool CvGetLargestAdapterMac(uint8_t mac[8]);
// The adapters of any kind (the loopback included) bound to the IPv4 address ip (host byte
// order), in the system's order, each once, into out (replaced); false when the adapter list
// cannot be read.
CVCOMMON_API bool CvListAdaptersOfAddress(uint32_t ip, std::vector<CvNetworkAdapter>* out);
