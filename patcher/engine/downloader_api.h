// The boundary between the download manager and a download proxy: the manager implements
// IDownloaderStub, a proxy implements IDownloaderProxy. The built-in torrent proxy
// (raster_downloader.h) and the external downloader module libtessel.so (patcher/tessel) both sit
// behind it, so this header is all the module sees of the patcher, together with PatchInfo.
//
// The records the manager keeps for the proxies live here too: the transfer counters, the
// progress record the window shows, and the catalog of downloaded pieces in the order the patch
// application applies them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "patcher/engine/patch_info.h"

struct TransferCounters {
  int64_t counters[3] = {0, 0, 0};  // peers received, (unused), content servers received
};

// Written by the proxy, read by the window and the disk check from other threads.
struct DownloadProgress {
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> done{0};
};

struct CatalogKey {
  uint32_t from = 0;
  uint32_t to = 0;
  uint32_t chunk = 0;
  bool operator<(const CatalogKey& o) const {
    uint64_t a = (static_cast<uint64_t>(to) << 32) | from;
    uint64_t b = (static_cast<uint64_t>(o.to) << 32) | o.from;
    return a != b ? a < b : chunk < o.chunk;
  }
  bool operator==(const CatalogKey& o) const { return from == o.from && to == o.to && chunk == o.chunk; }
};

// Piece -> its file below patch_data.
using PatchCatalog = std::map<CatalogKey, std::string>;

class ISessionStatus {
 public:
  virtual int32_t GetDownloadRate() = 0;

 protected:
  ~ISessionStatus() = default;
};

class IDownloaderStub {
 public:
  // terminate: ends the process with exit code 0; otherwise true.
  virtual bool Exit(bool terminate) = 0;
  // The disk check, for an external proxy that knows its total (skip 0); the second argument is
  // not used.
  virtual bool RequestDiskCheck(int skip, int second) = 0;
  virtual TransferCounters* GetTransferCounters() = 0;
  virtual DownloadProgress* GetProgress() = 0;
  virtual PatchCatalog* GetCatalog() = 0;
  // Inserts {from, to, chunk} -> name (an existing key keeps its name); any thread.
  virtual void AddCatalogEntry(uint32_t from, uint32_t to, uint32_t chunk, const char* name) = 0;
  virtual void LogMessage(const char* fmt, ...) = 0;
  virtual void LogWarning(const char* fmt, ...) = 0;
  virtual void LogError(const char* fmt, ...) = 0;
  // False once the manager is being destroyed: a proxy's Run returns as soon as it sees that.
  virtual bool KeepRunning() = 0;

 protected:
  ~IDownloaderStub() = default;
};

class IDownloaderProxy {
 public:
  virtual ~IDownloaderProxy() = default;
  virtual bool Init(IDownloaderStub* stub, const char* urls, const PatchInfoList* patches) = 0;
  // 1 for the external module's object, 0 for the torrent proxy.
  virtual int IsExternal() = 0;
  // Null while no download session exists.
  virtual ISessionStatus* GetSessionStatus() = 0;
  virtual bool Start() = 0;
  // Blocks until the download is complete (true), given up (false), or KeepRunning turns false.
  virtual bool Run() = 0;
  virtual void Reserved() {}
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

// A piece's file name "<from>to<to>_pak" or "<from>to<to>_pak_c<chunk>" (decimal numbers that fit
// 32 bits, nothing before or after): true and the key; anything else false.
inline bool ParsePieceName(const char* name, CatalogKey* key) {
  auto number = [](const char*& p, uint32_t* out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p++ - '0');
      if (v > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
  };
  auto literal = [](const char*& p, const char* text) {
    for (; *text != 0; ++text, ++p)
      if (*p != *text) return false;
    return true;
  };
  CatalogKey k;
  const char* p = name;
  if (!number(p, &k.from) || !literal(p, "to") || !number(p, &k.to) || !literal(p, "_pak")) return false;
  if (*p != 0 && (!literal(p, "_c") || !number(p, &k.chunk) || *p != 0)) return false;
  *key = k;
  return true;
}

// The exports of the external downloader module.
extern "C" {
typedef IDownloaderProxy* (*CreateTesselDownloaderFn)();
typedef void (*DestroyTesselDownloaderFn)(IDownloaderProxy*);
}
