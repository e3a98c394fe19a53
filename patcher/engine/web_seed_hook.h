// What the torrent download needs beside the torrent library itself: the process-wide web-seed
// hook that numbers content-server hosts (CdnDomainHook -> PatchClient's CDN table), and a session
// plugin that sees every connection the library makes, gives web seeds their CDN index through the
// hook (HTTP seeds 1, BitTorrent peers 0) and counts the piece bytes received per source 0..4.
// The counters are atomics, so the window can read a rate without calling into the session.
// The plugin also takes a web seed back afresh when the library would hand part of a block from a
// closed connection to the seed's next one (the library can put it in the wrong block), and keeps
// a slow web-seed connection's ranges short, so that patchers sharing a content server fetch
// different pieces from it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace libtorrent {
struct plugin;
}

typedef int32_t (*CdnDomainHookFn)(const std::string& url);

// Set once before a session starts; read without a lock afterwards.
void SetCdnDomainHook(CdnDomainHookFn hook);
// The hook's result, 0 when none is installed.
int32_t CallCdnDomainHook(const std::string& url);
// The hook the torrent proxy installs: RegisterCdnDomain on the application's service client.
int32_t CdnDomainHook(const std::string& url);

// Piece payload bytes received per source: 0 BitTorrent peers, 1..4 the content servers.
struct SourceCounters {
  static constexpr int kSources = 5;
  std::array<std::atomic<int64_t>, kSources> received{};
  int64_t Total() const {
    int64_t sum = 0;
    for (const auto& r : received) sum += r.load(std::memory_order_relaxed);
    return sum;
  }
};

// The session plugin counting into counters (kept alive by the plugin).
// rangeFollowsRateUpTo: above 0, each web-seed connection's ranges follow its rate, from one piece
// up to that size (or the library's 1 MiB, if larger); 0 leaves the library's ranges alone.
std::shared_ptr<libtorrent::plugin> MakeWebSeedPlugin(std::shared_ptr<SourceCounters> counters,
                                                      int rangeFollowsRateUpTo = 0);
