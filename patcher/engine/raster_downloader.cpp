#include "patcher/engine/raster_downloader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "base/path_helpers.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/desktop.h"
#include "common/system/thread.h"
#include "patcher/engine/download_state_file.h"
#include "patcher/engine/patch_app.h"
#include "platform/system/message_box.h"
#include "platform/system/network_adapters.h"

namespace lt = libtorrent;

namespace {

std::mutex g_tuningLock;
RasterTuning g_tuning;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Join(const std::string& dir, const std::string& name) {
  return JoinPath(CryStringT<char>(dir.c_str()), CryStringT<char>(name.c_str())).c_str();
}

// Every category but the logs, progress, DHT and statistics notifications.
constexpr lt::alert_category_t kAlertMask = lt::alert_category::error | lt::alert_category::peer |
                                            lt::alert_category::port_mapping | lt::alert_category::storage |
                                            lt::alert_category::tracker | lt::alert_category::connect |
                                            lt::alert_category::status | lt::alert_category::ip_block |
                                            lt::alert_category::performance_warning;

constexpr lt::alert_category_t kReportedCategories =
    lt::alert_category::storage | lt::alert_category::error | lt::alert_category::performance_warning;

// The file errors the user is told about by name: a full volume (or quota) and a file too large
// for the file system; anything else is "unknown".
enum class DiskError { kFull, kTooLarge, kOther };
DiskError ClassifyDiskError(const lt::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    if (ec.value() == ENOSPC || ec.value() == EDQUOT) return DiskError::kFull;
    if (ec.value() == EFBIG) return DiskError::kTooLarge;
  }
  return DiskError::kOther;
}

bool HasAnyBit(lt::alert_category_t a, lt::alert_category_t b) { return (a & b) != lt::alert_category_t{}; }

}  // namespace

void SetRasterTuning(const RasterTuning& tuning) {
  std::lock_guard<std::mutex> hold(g_tuningLock);
  g_tuning = tuning;
}

RasterTuning GetRasterTuning() {
  std::lock_guard<std::mutex> hold(g_tuningLock);
  return g_tuning;
}

int32_t RasterSessionStatus::GetDownloadRate() {
  int64_t now = NowMs();
  int64_t bytes = counters_->Total();
  int64_t last = lastMs_.load();
  if (last == 0) {
    lastMs_ = now;
    lastBytes_ = bytes;
    return 0;
  }
  if (now - last >= 500) {
    int64_t rate = (bytes - lastBytes_.load()) * 1000 / (now - last);
    lastRate_ = static_cast<int32_t>(std::min<int64_t>(rate, INT32_MAX));
    lastMs_ = now;
    lastBytes_ = bytes;
  }
  return lastRate_.load();
}

RasterDownloader* CreateRasterDownloader() { return new RasterDownloader(); }

RasterDownloader::RasterDownloader()
    : counters_(std::make_shared<SourceCounters>()), sessionStatus_(counters_) {}

RasterDownloader::~RasterDownloader() { Shutdown(); }

void RasterDownloader::ApplyOurSettings(lt::settings_pack& p) const {
  const PatchConfig& c = GetPatchApp()->config;
  p.set_str(lt::settings_pack::user_agent, "k7patch");
  p.set_str(lt::settings_pack::peer_fingerprint, "-LT0G00-");
  // Ratio limits are percentages here.
  p.set_int(lt::settings_pack::share_ratio_limit, 30);
  p.set_int(lt::settings_pack::seed_time_ratio_limit, 30);
  p.set_int(lt::settings_pack::max_failcount, 1);
  p.set_int(lt::settings_pack::urlseed_timeout, 10);
  p.set_int(lt::settings_pack::urlseed_pipeline_size, 5);
  p.set_int(lt::settings_pack::urlseed_wait_retry, 1);
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, c.allow_multiple_connections_per_ip);
  p.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  p.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  p.set_int(lt::settings_pack::min_announce_interval, 60);
  p.set_int(lt::settings_pack::local_service_announce_interval, 180);
  p.set_bool(lt::settings_pack::use_dht_as_fallback, c.use_dht);
  p.set_int(lt::settings_pack::active_downloads, 1);
  p.set_int(lt::settings_pack::active_seeds, 1);
  p.set_int(lt::settings_pack::active_limit, 3);
  p.set_bool(lt::settings_pack::auto_manage_prefer_seeds, false);
  p.set_int(lt::settings_pack::max_queued_disk_bytes, 41943040);
  p.set_int(lt::settings_pack::send_buffer_watermark, 5242880);
  p.set_int(lt::settings_pack::optimistic_disk_retry, 60);
  p.set_int(lt::settings_pack::recv_socket_buffer_size, 65536);
  p.set_int(lt::settings_pack::send_socket_buffer_size, 65536);
  // The library's tick paces its internal work (rate limits, time-outs); this version ticks every
  // 500 ms by default, the version the settings were made for every 100 ms, which is kept.
  p.set_int(lt::settings_pack::tick_interval, 100);
  // This library version has no block cache of its own (cache_size, the cache lines, the cache
  // algorithm, lock_disk_cache), no low_prio_disk, optimize_hashing_for_speed or broadcast_lsd.
  // The operating system's cache stays on: bypassing it made web-seed downloads several times
  // slower here. Its write mode becomes plain writes instead of mapped files: a little faster from
  // a web seed here, and a full volume is an error of the write instead of a fault in the mapping.
  p.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  p.set_int(lt::settings_pack::alert_mask, kAlertMask);
  // A web-seed connection asks for ranges of this size at first (the library raises it to 1 MiB,
  // or to a piece, at least; the web-seed plugin shortens the ranges of a slow connection). With
  // the library's default of 16 MiB every patcher asked for the whole patch as one range, all in
  // the same order: none had anything the others lacked, and peers only ever duplicated what the
  // web seed sent.
  const RasterTuning tuning = GetRasterTuning();
  p.set_int(lt::settings_pack::urlseed_max_request_bytes, tuning.webSeedRequestBytes);
  // The pieces asked of a peer or web seed at a time are what it sends in this many seconds (the
  // library's default is 3): pieces asked of a shared web seed are pieces other patchers will
  // not get from this one until they arrive.
  p.set_int(lt::settings_pack::request_queue_time, tuning.requestQueueSeconds);
  // Limits: 0 is unlimited in the configuration and in the library (a connection limit of 0 is
  // the library's own ceiling, from the number of files the process may open).
  p.set_int(lt::settings_pack::upload_rate_limit, c.max_upload_rate);
  p.set_int(lt::settings_pack::download_rate_limit, c.max_down_rate);
  p.set_int(lt::settings_pack::unchoke_slots_limit, c.max_upload > 0 ? c.max_upload : -1);
  p.set_int(lt::settings_pack::connections_limit, std::max(c.max_conn, 0));
  // The services start with Start only: a saved state never turns one on.
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  // Peers reach the patcher on its listen port, which announces carry: with the DHT on it is the
  // DHT's port range, else one the system chooses. On IPv6 as well where the machine has it.
  const int port = c.use_dht ? c.dht_port : 0;
  std::string listen = "0.0.0.0:" + std::to_string(port);
  if (CvHasIpv6()) listen += ",[::]:" + std::to_string(port);
  p.set_str(lt::settings_pack::listen_interfaces, listen);
  p.set_int(lt::settings_pack::max_retry_port_bind, c.use_dht ? 10 : 0);
  if (c.use_dht) {
    std::string routers;
    for (const DhtRouter& r : c.dht_routers) {
      if (!routers.empty()) routers += ",";
      routers += std::string(r.host.c_str()) + ":" + std::to_string(r.port);
    }
    p.set_str(lt::settings_pack::dht_bootstrap_nodes, routers);
  }
}

void RasterDownloader::ApplyLocalLimits() {
  // Peers on the local network are in the library's local peer class only, outside the caps
  // above: the configured rates are that class's limits too.
  const PatchConfig& c = GetPatchApp()->config;
  lt::peer_class_info local = session_->get_peer_class(lt::session::local_peer_class_id);
  local.upload_limit = std::max(c.max_upload_rate, 0);
  local.download_limit = std::max(c.max_down_rate, 0);
  session_->set_peer_class(lt::session::local_peer_class_id, local);
}

bool RasterDownloader::Init(IDownloaderStub* stub, const char*, const PatchInfoList* patches) {
  if (stub_ != nullptr || session_ != nullptr) return false;
  stub_ = stub;
  SetCdnDomainHook(&CdnDomainHook);

  lt::session_params params;  // with the library's default plugins
  std::vector<char> state;
  if (LoadResumeFile(Join("patch_data", ".state"), state) == 0) {
    lt::error_code ec;
    int errorPos = 0;
    lt::bdecode_node node = lt::bdecode(lt::span<char const>(state.data(), static_cast<long>(state.size())), ec,
                                        &errorPos, 1000, 1000000);
    if (!ec && node.type() == lt::bdecode_node::dict_t) {
      try {
        lt::session_params loaded = lt::read_session_params(node);
        params.settings = std::move(loaded.settings);
        params.dht_state = std::move(loaded.dht_state);
        params.ext_state = std::move(loaded.ext_state);
      } catch (const std::exception&) {
        // A damaged state: the defaults.
      }
    }
  }
  ApplyOurSettings(params.settings);
  const RasterTuning tuning = GetRasterTuning();
  params.extensions.push_back(
      MakeWebSeedPlugin(counters_, tuning.webSeedRangeFollowsRate ? kWebSeedRangeCeilingBytes : 0));
  try {
    session_ = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    K7Log(K7LOG_ERROR, "can not start the torrent session: %s", e.what());
    return false;
  }
  ApplyLocalLimits();
  session_->pause();

  for (const PatchInfo& info : *patches) {
    if (AddTorrent(info.fileName.c_str()) != 0) return false;
  }

  // Disk errors of the first moments (allocation of a full volume) fail the set-up.
  unsigned waitMs = GetRasterTuning().addWaitMs;
  int64_t until = NowMs() + waitMs;
  bool full = false;
  while (true) {
    int64_t left = until - NowMs();
    if (left <= 0) break;
    session_->wait_for_alert(std::chrono::milliseconds(left));
    std::lock_guard<std::mutex> hold(alertLock_);
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        if (ClassifyDiskError(fe->error) == DiskError::kFull) {
          K7Log(K7LOG_ALWAYS, "alert: %s", fe->message().c_str());
          full = true;
        }
      }
    }
  }
  return !full;
}

int32_t RasterDownloader::AddTorrent(const char* name) {
  std::string path = Join("patch_data", name);
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(path, ec);
  if (ec) {
    K7Log(K7LOG_MESSAGE, "%s: %s", name, ec.message().c_str());
    return 2;
  }
  if (ti->num_pieces() == 0) return 2;

  const lt::file_storage& files = ti->files();
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    std::string stored = files.file_path(i);
    std::string own(files.file_name(i));
    CatalogKey key;
    if (!ParsePieceName(own.c_str(), &key)) {
      // Such a file would enter the catalog as a full patch {0,0,0}: it is no piece at all.
      K7Log(K7LOG_ERROR, "not a patch piece, left out: %s", stored.c_str());
      continue;
    }
    stub_->AddCatalogEntry(key.from, key.to, key.chunk, stored.c_str());
  }

  std::string resumePath = ResumeFileOfPiece("patch_data", ti->name());
  auto startOver = [&] {
    CvRemoveFile(resumePath.c_str());
    for (lt::file_index_t i : files.file_range()) {
      if (!files.pad_file_at(i)) CvRemoveFile(Join("patch_data", files.file_path(i)).c_str());
    }
  };
  lt::add_torrent_params atp;
  bool resumed = false;
  std::vector<char> resume;
  if (LoadResumeFile(resumePath, resume) == 0) {
    lt::error_code rec;
    lt::add_torrent_params loaded =
        lt::read_resume_data(lt::span<char const>(resume.data(), static_cast<long>(resume.size())), rec);
    if (rec) {
      K7Log(K7LOG_MESSAGE, "resume data of %s refused: %s", name, rec.message().c_str());
    } else if (loaded.info_hashes != ti->info_hashes()) {
      K7Log(K7LOG_MESSAGE, "resume data of another torrent ignored: %s", resumePath.c_str());
    } else {
      atp = std::move(loaded);
      resumed = true;
    }
  }
  if (!resumed) startOver();

  auto prepare = [&](lt::add_torrent_params& p) {
    p.ti = ti;
    p.save_path = "patch_data";
    p.storage_mode = lt::storage_mode_allocate;
    p.flags = lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::apply_ip_filter |
              lt::torrent_flags::update_subscribe;
  };
  prepare(atp);
  lt::torrent_handle handle = session_->add_torrent(std::move(atp), ec);
  if ((ec || !handle.is_valid()) && resumed) {
    K7Log(K7LOG_MESSAGE, "resume data of %s refused by the library (%s): starting over", name, ec.message().c_str());
    startOver();
    lt::add_torrent_params fresh;
    prepare(fresh);
    ec.clear();
    handle = session_->add_torrent(std::move(fresh), ec);
  }
  if (ec || !handle.is_valid()) {
    K7Log(K7LOG_ERROR, "can not add torrent %s: %s", name, ec.message().c_str());
    return 2;
  }
  stub_->GetProgress()->total.fetch_add(handle.status().total_wanted);
  torrents_.emplace(name, handle);
  K7Log(K7LOG_MESSAGE, "NOTICE: begin torrent %s", name);
  return 0;
}

bool RasterDownloader::Start() {
  if (session_ == nullptr) return false;
  const PatchConfig& c = GetPatchApp()->config;
  session_->resume();
  lt::settings_pack p;
  p.set_bool(lt::settings_pack::enable_lsd, c.use_lsd);
  p.set_bool(lt::settings_pack::enable_dht, c.use_dht);
  p.set_bool(lt::settings_pack::enable_upnp, true);
  p.set_bool(lt::settings_pack::enable_natpmp, true);
  session_->apply_settings(std::move(p));
  return true;
}

void RasterDownloader::Pause() {
  if (session_ != nullptr) session_->pause();
}

void RasterDownloader::Resume() {
  if (session_ != nullptr) session_->resume();
}

ISessionStatus* RasterDownloader::GetSessionStatus() { return session_ != nullptr ? &sessionStatus_ : nullptr; }

RasterDownloader::AlertOutcome RasterDownloader::DispatchAlerts(bool inRun, bool devLog) {
  AlertOutcome out;
  std::lock_guard<std::mutex> hold(alertLock_);
  std::vector<lt::alert*> alerts;
  session_->pop_alerts(&alerts);
  for (lt::alert* a : alerts) {
    if (HasAnyBit(a->category(), kReportedCategories))
      K7Log(K7LOG_ALWAYS, "DOWNLOAD ERROR: %s, %s", a->what(), a->message().c_str());
    if (auto* fin = lt::alert_cast<lt::torrent_finished_alert>(a)) {
      K7Log(K7LOG_MESSAGE, "%s", fin->message().c_str());
      if (inRun) {
        fin->handle.save_resume_data(lt::torrent_handle::flush_disk_cache);
        StartNextInQueue();
      }
    } else if (dynamic_cast<lt::peer_alert*>(a) != nullptr) {
      // This library has no alert of the bare peer type: every alert about a peer counts.
      if (devLog) K7Log(K7LOG_MESSAGE, "PEER ALERT: %s", a->message().c_str());
    } else if (auto* rd = lt::alert_cast<lt::save_resume_data_alert>(a)) {
      bool write = true;
      if (!inRun) {
        lt::torrent_status st = rd->handle.status(lt::status_flags_t{});
        write = st.state == lt::torrent_status::downloading || st.state == lt::torrent_status::finished;
      }
      if (write && out.writeResult == 0) {
        std::string path = ResumeFileOfPiece(rd->params.save_path, rd->torrent_name());
        out.writeResult = SaveResumeFile(path, lt::write_resume_data_buf(rd->params));
        // An answer to SaveAll's request the download loop wrote: SaveAll reports its failure.
        if (out.writeResult != 0 && outstanding_.load() > 0) answerWrite_ = out.writeResult;
      }
      // Run asks for resume data when a torrent finishes only: with it on disk the turn may come.
      out.finished = inRun;
      if (outstanding_.load() > 0) outstanding_.fetch_sub(1);
    } else if (auto* rf = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
      K7Log(K7LOG_ALWAYS, "failed save resume data: %s(%d)", rf->message().c_str(), rf->error.value());
      out.finished = inRun;
      if (outstanding_.load() > 0) outstanding_.fetch_sub(1);
    } else if (auto* hf = lt::alert_cast<lt::hash_failed_alert>(a)) {
      K7Log(K7LOG_WARNING, "hash failed: %s", hf->message().c_str());
    } else if (auto* us = lt::alert_cast<lt::url_seed_alert>(a)) {
      if (us->error == lt::errors::peer_banned) {
        // The library drops a web seed for good once it sent one piece that failed its hash. With
        // one content server the download would wait for ever on a single spoiled answer: the
        // seed is taken back afresh, and a server that keeps spoiling is dropped again each time.
        std::string url = us->server_url();
        us->handle.remove_url_seed(url);
        us->handle.add_url_seed(url);
        K7Log(K7LOG_WARNING, "web seed %s sent bad data: taken back", url.c_str());
      }
    } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
      if (!inRun) continue;
      std::string text = fe->message();
      switch (ClassifyDiskError(fe->error)) {
        case DiskError::kTooLarge:
          K7Log(K7LOG_ALWAYS, "ERROR: NTFS error: %s", text.c_str());
          break;
        case DiskError::kFull:
          K7Log(K7LOG_ALWAYS, "ERROR: disk full: %s", text.c_str());
          break;
        case DiskError::kOther:
          K7Log(K7LOG_ALWAYS, "ERROR: unknown disk error: %s(%d)", text.c_str(), fe->error.value());
          break;
      }
      CryMessageBox(text.c_str(), "error", MB_OK);
      out.fileError = true;
      break;
    }
  }
  return out;
}

namespace {

// A check puts the torrent last in the library's queue: its place is given back at once.
void CheckAgainInPlace(lt::torrent_handle& handle, lt::queue_position_t position) {
  handle.force_recheck();
  handle.queue_position_set(position);
}

}  // namespace

void RasterDownloader::StartNextInQueue() {
  if (saving_) return;
  lt::torrent_handle next;
  lt::queue_position_t nextPos{};
  const std::string* nextName = nullptr;
  for (auto& entry : torrents_) {
    lt::torrent_handle& h = entry.second;
    if (!h.is_valid()) continue;
    lt::torrent_status st = h.status(lt::status_flags_t{});
    if (st.is_finished || !st.has_metadata || st.errc || st.state != lt::torrent_status::downloading) continue;
    // A download still running holds the one download slot.
    if (!(st.flags & lt::torrent_flags::paused)) return;
    if (!(st.flags & lt::torrent_flags::auto_managed)) continue;
    if (!next.is_valid() || st.queue_position < nextPos) {
      next = h;
      nextPos = st.queue_position;
      nextName = &entry.first;
    }
  }
  if (!next.is_valid()) return;
  next.resume();
  // The library asks a torrent's web seeds when its files have been checked, otherwise only on its
  // once-a-second tick. A torrent with nothing on disk is checked at once, without reading a byte:
  // its web seeds are asked now instead of up to a second later.
  if (next.status(lt::status_flags_t{}).total_done == 0) CheckAgainInPlace(next, nextPos);
  K7Log(K7LOG_MESSAGE, "NOTICE: next torrent %s", nextName->c_str());
}

void RasterDownloader::RestartIfStalled(const std::string& name, lt::torrent_handle& handle,
                                        const lt::torrent_status& st, int64_t nowMs) {
  std::pair<int64_t, int64_t>& seen = progressSeen_[name];
  bool running = st.state == lt::torrent_status::downloading && !st.is_finished &&
                 !(st.flags & lt::torrent_flags::paused) && !session_->is_paused();
  // Payload received counts too: on a very slow line a block can take longer than the limit.
  int64_t gained = st.total_done + st.total_payload_download;
  if (!running || gained != seen.first || seen.second == 0) {
    seen = {gained, nowMs};
    return;
  }
  const int64_t stallMs = GetRasterTuning().stallMs;
  if (nowMs - seen.second < stallMs) return;
  seen.second = nowMs;
  std::lock_guard<std::mutex> hold(alertLock_);
  if (saving_) return;
  // The library can leave a piece that nobody asks for any more (seen after web seeds that sent
  // bad data were banned and taken back): a check rebuilds its view of the pieces from the disk,
  // and fresh web seeds forget which files they were found without.
  K7Log(K7LOG_WARNING, "no progress on %s for %lld s: checking it again", name.c_str(),
        static_cast<long long>(stallMs / 1000));
  CheckAgainInPlace(handle, st.queue_position);
  for (const std::string& url : handle.url_seeds()) {
    handle.remove_url_seed(url);
    handle.add_url_seed(url);
  }
}

bool RasterDownloader::Run() {
  if (session_ == nullptr) return false;
  const PatchConfig& c = GetPatchApp()->config;
  const int testMode = c.test_mode;
  const bool devLog = c.dev_log;
  const int64_t turnMs = GetRasterTuning().turnMs;
  int64_t last = NowMs();
  while (stub_->KeepRunning()) {
    // Alerts are handled as they come; the progress is taken once per turn.
    int64_t left = last + turnMs - NowMs();
    if (left > 0) {
      if (session_->wait_for_alert(std::chrono::milliseconds(std::min<int64_t>(left, 200))) != nullptr) {
        AlertOutcome out = DispatchAlerts(true, devLog);
        if (out.fileError || out.writeResult != 0) return false;
        // The patch application need not wait for the rest of the turn once a torrent is done.
        if (out.finished) last = NowMs() - turnMs;
      }
      continue;
    }
    last = NowMs();
    AlertOutcome out = DispatchAlerts(true, devLog);
    if (out.fileError || out.writeResult != 0) return false;
    int64_t done = 0;
    size_t finished = 0;
    for (auto& entry : torrents_) {
      if (!entry.second.is_valid()) continue;
      lt::torrent_status st = entry.second.status(lt::status_flags_t{});
      done += st.total_done;
      if (testMode != 2 && st.is_finished) ++finished;
      RestartIfStalled(entry.first, entry.second, st, last);
    }
    stub_->GetProgress()->done.store(done);
    if (finished == torrents_.size()) break;
  }
  return true;
}

int32_t RasterDownloader::SaveAll() {
  if (session_ == nullptr) return 0;
  // A second caller (the destruction after the window's close) waits until the first save has
  // ended and gets its result: the files are on disk, or the failure is known, when it returns.
  std::lock_guard<std::mutex> saving(saveLock_);
  if (saveCount_.fetch_add(1) + 1 != 1) return saveResult_;
  saveResult_ = SaveOnce();
  return saveResult_;
}

int32_t RasterDownloader::SaveOnce() {
  const RasterTuning tuning = GetRasterTuning();
  {
    // The download loop starts no torrent once these are paused.
    std::lock_guard<std::mutex> hold(alertLock_);
    saving_ = true;
  }

  for (auto& entry : torrents_) {
    if (!entry.second.is_valid()) continue;
    entry.second.unset_flags(lt::torrent_flags::auto_managed);
    entry.second.pause();
  }
  session_->pause();
  // Until every torrent reports paused, bounded: a torrent that never does is saved as it is.
  int64_t until = NowMs() + tuning.saveWaitMs;
  while (NowMs() < until) {
    bool all = true;
    for (auto& entry : torrents_) {
      if (!entry.second.is_valid()) continue;
      if (!(entry.second.flags() & lt::torrent_flags::paused)) all = false;
    }
    if (all) break;
    CrySleep(20);
  }

  answerWrite_ = 0;
  for (auto& entry : torrents_) {
    lt::torrent_handle& h = entry.second;
    if (!h.is_valid()) continue;
    lt::torrent_status st = h.status(lt::status_flags_t{});
    if (!st.has_metadata || st.state != lt::torrent_status::downloading) continue;
    outstanding_.fetch_add(1);
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
  }
  // The download loop may take an answer off the queue before this thread does; it writes the
  // file the same way and counts the answer only once the file is written. So the wait is for the
  // count, with a clock of its own: an empty return of wait_for_alert is no timeout, the alert
  // that woke it may have gone to the other thread.
  int32_t left = outstanding_.load();
  until = NowMs() + tuning.saveWaitMs;
  while (outstanding_.load() > 0) {
    int64_t now = NowMs();
    if (now >= until) {
      K7Log(K7LOG_ALWAYS, "no answer to the resume-data requests");
      outstanding_ = 0;
      break;
    }
    session_->wait_for_alert(std::chrono::milliseconds(std::min<int64_t>(until - now, 100)));
    AlertOutcome out = DispatchAlerts(false, false);
    if (out.writeResult != 0) {
      outstanding_ = 0;
      return out.writeResult;
    }
    int32_t stillOpen = outstanding_.load();
    if (stillOpen < left) {
      // The wait is per answer.
      left = stillOpen;
      until = NowMs() + tuning.saveWaitMs;
    }
  }
  if (answerWrite_.load() != 0) return answerWrite_.load();
  lt::session_params state = session_->session_state();
  return SaveResumeFile(Join("patch_data", ".state"), lt::write_session_params_buf(state));
}

void RasterDownloader::Shutdown() {
  if (session_ == nullptr) return;
  lt::settings_pack p;
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  session_->apply_settings(std::move(p));
  if (SaveAll() != 0) {
    // The torrents keep their files open: the session lives until the process ends.
    (void)session_.release();
    return;
  }
  if (stub_ != nullptr) {
    TransferCounters* counters = stub_->GetTransferCounters();
    counters->counters[0] = counters_->received[0].load();
    counters->counters[1] = 0;  // this library gives no second per-source total
    int64_t servers = 0;
    for (int i = 1; i < SourceCounters::kSources; ++i) servers += counters_->received[static_cast<size_t>(i)].load();
    counters->counters[2] = servers;
  }
  for (auto& entry : torrents_) {
    if (entry.second.is_valid()) session_->remove_torrent(entry.second);
  }
  torrents_.clear();
  // The session's destructor waits until it has closed its files.
  session_.reset();
}
