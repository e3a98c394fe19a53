/*
 * Maps the host part of download URLs to small indexes that stay fixed once given. Register takes
 * the host from GetUrlHost and looks it up under a shared lock, taking the exclusive lock only to
 * add one.
 */
#include "patcher/engine/cdn_domain_table.h"

#include <mutex>

#include "common/log/log.h"

bool GetUrlHost(const std::string& url, std::string* host) {
  host->clear();
  size_t start = url.find("://");
  if (start == std::string::npos) return false;
  start += 3;
  size_t end = url.find('/', start);
  if (end == std::string::npos) return false;
  *host = url.substr(start, end - start);
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

CdnDomainTable& CdnDomainTable::operator=(const CdnDomainTable& other) {
  if (this == &other) return *this;
  // Both locks are taken together without deadlock; the self-assignment test above keeps one mutex
  // from being locked twice.
  std::scoped_lock hold(lock_, other.lock_);
  hosts_ = other.hosts_;
  first_ = other.first_;
  count_ = other.count_;
  return *this;
}

int32_t CdnDomainTable::Register(const std::string& url) {
  std::string host;
  if (!GetUrlHost(url, &host)) {
    K7Log(K7LOG_ALWAYS, "ERROR: can not get domain. (%s)", url.c_str());
    host = "unknown";
  }
  {
    std::shared_lock<std::shared_mutex> read(lock_);
    auto it = hosts_.find(host);
    if (it != hosts_.end()) return it->second;
  }
  // Another thread may have added the host between the two locks, so it is looked up again.
  std::unique_lock<std::shared_mutex> write(lock_);
  auto it = hosts_.find(host);
  if (it != hosts_.end()) return it->second;
  if (count_ < kMaxHosts) {
    int32_t index = ++count_;
    hosts_.emplace(host, index);
    if (index == 1) first_ = host;
    return index;
  }
  // Every byte still has to be counted somewhere: the extra host is merged into the first one.
  K7Log(K7LOG_ALWAYS, "ERROR: too many cdns.(%s) merge to (%s)", url.c_str(), first_.c_str());
  return 1;
}

int32_t CdnDomainTable::Count() const {
  std::shared_lock<std::shared_mutex> read(lock_);
  return count_;
}
