// The machine's network adapters on this platform, for the patcher's machine identity: the IPv4
// address of the adapter that carries the default route and the hardware address of the adapter
// that owns a given address. Read with getifaddrs and the kernel's route table (/proc/net/route);
// the host name is never resolved (on Debian it maps to 127.0.1.1, which no adapter carries).
// The torrent download asks whether the machine has IPv6 before it listens on it.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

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
