// The content-server hosts that the torrent download's web seeds use, numbered 1 to 4 in the
// order they are first seen (the CDN index). The table lives in the service client (PatchClient)
// and is filled from the torrent library's network thread through the web-seed hook
// (web_seed_hook.h) while other threads may use the client: only the table is touched, under its
// own lock.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

// The text between the first "://" and the next "/", A-Z in lower case; false (and an empty host)
// when either is missing.
bool GetUrlHost(const std::string& url, std::string* host);

class CdnDomainTable {
 public:
  static constexpr int32_t kMaxHosts = 4;

  CdnDomainTable() = default;
  CdnDomainTable(const CdnDomainTable&) = delete;
  CdnDomainTable& operator=(const CdnDomainTable& other);

  // The index of the url's host, registering it when new. A url without a host counts as the host
  // "unknown"; a fifth host shares the first host's index (both logged).
  int32_t Register(const std::string& url);
  int32_t Count() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, int32_t> hosts_;
  std::string first_;  // the host holding index 1
  int32_t count_ = 0;
};
