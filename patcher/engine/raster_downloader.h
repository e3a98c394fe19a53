// RasterDownloader: the built-in download proxy. It downloads the patch pieces by BitTorrent (with
// HTTP web seeds on the content servers) into patch_data with libtorrent-rasterbar, fills the
// download manager's catalog and progress record, keeps resume data per torrent and the engine's
// state across runs (download_state_file.h), and reports fatal disk errors to the user.
//
// Init runs on the patch worker (session made paused, torrents added paused); Start and Run on the
// download thread; Pause, Resume, GetSessionStatus and SaveAll on the window's thread. The
// destructor saves (once), removes the torrents and waits for the session to close its files, so
// the pieces are complete on disk before the patch application opens them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "patcher/engine/downloader_api.h"
#include "patcher/engine/web_seed_hook.h"

// Times of the proxy (tests shorten them) and how it asks web seeds and peers for pieces (the
// swarm benchmark compares choices).
struct RasterTuning {
  unsigned addWaitMs = 2000;     // Init's wait for early disk errors
  unsigned turnMs = 10000;       // Run's progress turn
  unsigned saveWaitMs = 30000;   // SaveAll's wait for each answer of the library
  unsigned stallMs = 60000;      // Run's patience with a running torrent that gains nothing
  int webSeedRequestBytes = 1 << 20;    // the ranges a web-seed connection asks for at first
  bool webSeedRangeFollowsRate = true;  // later about a second's worth, from one piece up to the ceiling
  int requestQueueSeconds = 1;          // how long the pieces asked of a peer or seed should take
};
void SetRasterTuning(const RasterTuning& tuning);

// The longest range a fast web-seed connection grows to: the library's own default request size.
constexpr int kWebSeedRangeCeilingBytes = 16 << 20;

RasterTuning GetRasterTuning();

// The download rate from the per-source counters, measured between two calls.
class RasterSessionStatus : public ISessionStatus {
 public:
  explicit RasterSessionStatus(std::shared_ptr<SourceCounters> counters) : counters_(std::move(counters)) {}
  int32_t GetDownloadRate() override;

 private:
  std::shared_ptr<SourceCounters> counters_;
  std::atomic<int64_t> lastBytes_{0};
  std::atomic<int64_t> lastMs_{0};
  std::atomic<int32_t> lastRate_{0};
};

class RasterDownloader : public IDownloaderProxy {
 public:
  RasterDownloader();
  ~RasterDownloader() override;
  RasterDownloader(const RasterDownloader&) = delete;
  RasterDownloader& operator=(const RasterDownloader&) = delete;

  bool Init(IDownloaderStub* stub, const char* urls, const PatchInfoList* patches) override;
  int IsExternal() override { return 0; }
  ISessionStatus* GetSessionStatus() override;
  bool Start() override;
  bool Run() override;
  void Pause() override;
  void Resume() override;

  // Resume data of the unfinished torrents and the engine state; at most once per proxy. 0, or
  // the failed write's result.
  int32_t SaveAll();
  // 0, or 2 when the torrent file cannot be loaded, has no pieces or cannot be added.
  int32_t AddTorrent(const char* name);

  const SourceCounters& Counters() const { return *counters_; }
  libtorrent::session* Session() const { return session_.get(); }
  size_t TorrentCount() const { return torrents_.size(); }

 private:
  // What one round of alerts brought: a fatal file error, a failed resume write.
  struct AlertOutcome {
    bool fileError = false;
    int32_t writeResult = 0;
    bool finished = false;  // a finished torrent's resume data was handled: the turn is due now
  };
  void Shutdown();
  int32_t SaveOnce();
  void ApplyOurSettings(libtorrent::settings_pack& pack) const;
  // The configured rates as the limits of the library's class of peers on the local network.
  void ApplyLocalLimits();
  // Pops and handles the queued alerts; inRun: the download loop's handling, else SaveAll's.
  AlertOutcome DispatchAlerts(bool inRun, bool devLog);
  // Once a torrent has finished: the first queued torrent starts now, not on the library's next
  // round of queue management (up to a second later). Under alertLock_.
  void StartNextInQueue();
  // A running torrent that has gained nothing for the tuning's stallMs is checked again and its
  // web seeds are taken afresh. Called once per turn.
  void RestartIfStalled(const std::string& name, libtorrent::torrent_handle& handle,
                        const libtorrent::torrent_status& status, int64_t nowMs);

  IDownloaderStub* stub_ = nullptr;
  std::unique_ptr<libtorrent::session> session_;
  std::map<std::string, libtorrent::torrent_handle> torrents_;
  std::shared_ptr<SourceCounters> counters_;
  RasterSessionStatus sessionStatus_;
  std::atomic<int32_t> saveCount_{0};
  std::mutex saveLock_;                 // held through a save: a second caller waits for the first
  int32_t saveResult_ = 0;              // the first save's result, under saveLock_
  std::atomic<int32_t> answerWrite_{0};  // a failed write of an answer to SaveAll by the download loop
  std::mutex alertLock_;               // one thread at a time pops and handles alerts
  bool saving_ = false;                 // SaveAll has paused the torrents; under alertLock_
  std::atomic<int32_t> outstanding_{0};  // resume data asked for by SaveAll, not yet answered
  // Per torrent: the bytes done and received at the last change, and when that was (download
  // thread only).
  std::map<std::string, std::pair<int64_t, int64_t>> progressSeen_;
};

RasterDownloader* CreateRasterDownloader();
