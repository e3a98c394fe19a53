#include "patcher/engine/web_seed_hook.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/web_peer_connection.hpp>

#include "common/log/log.h"
#include "patcher/engine/patch_app.h"

namespace lt = libtorrent;

namespace {

std::atomic<CdnDomainHookFn> g_hook{nullptr};

// The library closes a connection with an error code for every reason, errors or not: only real
// failures are worth a line.
bool IsOrdinaryClose(const lt::error_code& ec) {
  if (!ec) return true;
  if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::eof) return true;
  if (ec.category() == lt::libtorrent_category()) {
    switch (ec.value()) {
      case lt::errors::torrent_finished:
      case lt::errors::torrent_paused:
      case lt::errors::torrent_removed:
      case lt::errors::torrent_aborted:
      case lt::errors::stopping_torrent:
      case lt::errors::session_closing:
      case lt::errors::upload_upload_connection:
      case lt::errors::uninteresting_upload_peer:
      case lt::errors::too_many_connections:
      case lt::errors::timed_out_no_interest:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The seed's URL (the connection's type was checked by the caller). The library's connection and
// torrent objects are used here beyond their handles, where nothing public offers what is needed;
// it exports no type information for them, so this file is built without the sanitizer's
// dynamic-type check (patcher/engine/CMakeLists.txt).
const std::string* WebSeedUrl(lt::peer_connection* connection) {
  auto* web = static_cast<lt::web_peer_connection*>(connection);
  return web != nullptr ? &web->url() : nullptr;
}

int PieceBytes(const lt::torrent_handle& handle) {
  std::shared_ptr<lt::torrent> t = handle.native_handle();
  return t && t->valid_metadata() ? t->torrent_file().piece_length() : 0;
}

// The torrent's web seed that a connection to url serves: the seed's own URL, or that URL with
// the file's path (a single-file torrent's seed ending in "/") or a "/" added (a several-file
// torrent's seed without one). Empty when none fits.
std::string SeedOfConnection(const std::string& url, const std::set<std::string>& seeds) {
  std::string best;
  for (const std::string& seed : seeds) {
    bool fits = url == seed || (url.size() > seed.size() && url.compare(0, seed.size(), seed) == 0 &&
                                (seed.back() == '/' || url[seed.size()] == '/'));
    if (fits && seed.size() > best.size()) best = seed;
  }
  return best;
}

// Takes the web seed that a connection to url serves back afresh: its saved part of a block goes
// with it. Runs on the network thread, outside any connection's own call.
void TakeSeedBack(lt::torrent_handle handle, const std::string& url) {
  if (!handle.is_valid()) return;
  std::string seed = SeedOfConnection(url, handle.url_seeds());
  if (seed.empty()) {
    K7Log(K7LOG_WARNING,
          "web seed %s holds part of a block from a closed connection; it is not among the torrent's seeds",
          url.c_str());
    return;
  }
  handle.remove_url_seed(seed);
  handle.add_url_seed(seed);
  K7Log(K7LOG_MESSAGE, "web seed %s kept part of a block from a closed connection: taken back afresh", seed.c_str());
}

// The ranges of a web-seed connection. The library asks a web seed for ranges of at least 1 MiB (a
// piece, if larger; its setting can only raise that). Patchers sharing a content server see
// nothing of each other's requests there: while one fetches a range, others ask for the same
// pieces, as nobody has them yet. The slower the connection, the longer a range is in flight, so
// a connection's range is set to about what it receives in a second, between one piece and the
// ceiling: once its first 1 MiB has come (a fast connection, a patcher alone, grows at once, as
// its whole download may take less than a second), then once a second.
struct WebSeedRanges {
  int minBlocks = 0;  // 0: the library's ranges are left alone
  int maxBlocks = 0;
  int blockBytes = 16384;
};

WebSeedRanges RangesFor(int pieceBytes, int ceilingBytes) {
  WebSeedRanges r;
  r.blockBytes = std::min(pieceBytes, 16384);  // the library's block: 16 KiB, or a smaller piece
  r.minBlocks = std::max(1, pieceBytes / r.blockBytes);
  r.maxBlocks = std::max({ceilingBytes, 1 << 20, pieceBytes}) / r.blockBytes;
  return r;
}

class PeerCounter final : public lt::peer_plugin {
 public:
  PeerCounter(std::shared_ptr<SourceCounters> counters, int index, const std::string* webSeedUrl,
              lt::session_handle session, lt::torrent_handle torrent, std::weak_ptr<lt::peer_connection> connection,
              WebSeedRanges ranges)
      : counters_(std::move(counters)),
        index_(index),
        webSeed_(webSeedUrl != nullptr),
        url_(webSeedUrl != nullptr ? *webSeedUrl : std::string()),
        session_(std::move(session)),
        torrent_(std::move(torrent)),
        connection_(std::move(connection)),
        ranges_(ranges) {}

  void tick() override {
    if (!webSeed_ || ranges_.minBlocks == 0) return;
    std::shared_ptr<lt::peer_connection> c = connection_.lock();
    if (!c) return;
    // The bytes of the last second, once the answers have come for a whole second: a connection
    // that has just begun to receive has no rate yet, and an idle one keeps its ranges.
    const int64_t received = c->statistics().total_payload_download();
    const int64_t second = received - lastReceived_;
    const bool measured = lastReceived_ > 0 && second > 0;
    lastReceived_ = received;
    if (!measured) return;
    PreferBytesPerSecond(c.get(), second);
  }

  bool on_piece(lt::peer_request const& piece, lt::span<char const>) override {
    counters_->received[static_cast<size_t>(index_)].fetch_add(piece.length, std::memory_order_relaxed);
    if (webSeed_ && ranges_.minBlocks != 0 && !firstRangeMeasured_) MeasureFirstRange(piece.length);
    return false;
  }
  void on_disconnect(lt::error_code const& ec) override {
    if (webSeed_ && !IsOrdinaryClose(ec)) K7Log(K7LOG_MESSAGE, "*** web_peer_connection error: %s", ec.message().c_str());
  }
  // A web-seed connection is told of a piece only as it connects, and only when its seed kept the
  // part of a block that an earlier connection had received when it closed (a pause, a time-out, a
  // server closing in the middle of an answer). The library hands that part over when its block
  // is the oldest one the connection has asked for, not when it is the one being asked for: with
  // the block still coming in, the part lands at the start of the next request, which then fails
  // its hash. So the seed is taken back afresh, which forgets the part (at most one block is
  // fetched again). Not here: this connection is still inside its own connect; the library runs
  // the posted work after it, before any answer can arrive.
  bool on_suggest(lt::piece_index_t) override {
    if (!webSeed_) return false;
    boost::asio::post(session_.get_context(), [torrent = torrent_, url = url_] { TakeSeedBack(torrent, url); });
    return true;
  }

 private:
  std::shared_ptr<SourceCounters> counters_;
  int index_;
  bool webSeed_;
  std::string url_;
  lt::session_handle session_;
  lt::torrent_handle torrent_;
  std::weak_ptr<lt::peer_connection> connection_;
  WebSeedRanges ranges_;
  int64_t lastReceived_ = 0;  // payload at the last tick
  // The first 1 MiB of answers: when its first block came and the bytes since.
  std::chrono::steady_clock::time_point firstBlockAt_;
  int64_t sinceFirstBlock_ = -1;
  bool firstRangeMeasured_ = false;

  void PreferBytesPerSecond(lt::peer_connection* c, int64_t bytesPerSecond) {
    c->prefer_contiguous_blocks(static_cast<int>(
        std::clamp<int64_t>(bytesPerSecond / ranges_.blockBytes, ranges_.minBlocks, ranges_.maxBlocks)));
  }

  // Called for each block received until the first 1 MiB is in; the rate from the first block's
  // arrival on (the wait for the first answer is not the connection's rate).
  void MeasureFirstRange(int blockBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (sinceFirstBlock_ < 0) {
      firstBlockAt_ = now;
      sinceFirstBlock_ = 0;
      return;
    }
    sinceFirstBlock_ += blockBytes;
    if (sinceFirstBlock_ < (1 << 20) - blockBytes) return;
    firstRangeMeasured_ = true;
    std::shared_ptr<lt::peer_connection> c = connection_.lock();
    if (!c) return;
    const int64_t micros =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(now - firstBlockAt_).count());
    PreferBytesPerSecond(c.get(), sinceFirstBlock_ * 1000000 / micros);
  }
};

class TorrentCounter final : public lt::torrent_plugin {
 public:
  TorrentCounter(std::shared_ptr<SourceCounters> counters, lt::session_handle session, lt::torrent_handle torrent,
                 WebSeedRanges ranges)
      : counters_(std::move(counters)), session_(std::move(session)), torrent_(std::move(torrent)), ranges_(ranges) {}

  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override {
    int index = 0;
    const std::string* url = nullptr;
    switch (pc.type()) {
      case lt::connection_type::url_seed: {
        std::shared_ptr<lt::peer_connection> native = pc.native_handle();
        url = WebSeedUrl(native.get());
        index = url != nullptr ? CallCdnDomainHook(*url) : 0;
        break;
      }
      case lt::connection_type::http_seed:
        index = 1;
        break;
      default:
        index = 0;
        break;
    }
    if (index < 0 || index >= SourceCounters::kSources) index = 0;
    return std::make_shared<PeerCounter>(counters_, index, url, session_, torrent_, pc.native_handle(), ranges_);
  }

 private:
  std::shared_ptr<SourceCounters> counters_;
  lt::session_handle session_;
  lt::torrent_handle torrent_;
  WebSeedRanges ranges_;
};

class WebSeedPlugin final : public lt::plugin {
 public:
  WebSeedPlugin(std::shared_ptr<SourceCounters> counters, int requestBytes)
      : counters_(std::move(counters)), requestBytes_(requestBytes) {}
  void added(lt::session_handle const& session) override { session_ = session; }
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const& torrent, lt::client_data_t) override {
    WebSeedRanges ranges;
    const int pieceBytes = requestBytes_ > 0 ? PieceBytes(torrent) : 0;
    if (pieceBytes > 0) ranges = RangesFor(pieceBytes, requestBytes_);
    return std::make_shared<TorrentCounter>(counters_, session_, torrent, ranges);
  }

 private:
  std::shared_ptr<SourceCounters> counters_;
  int requestBytes_;
  lt::session_handle session_;
};

}  // namespace

void SetCdnDomainHook(CdnDomainHookFn hook) { g_hook.store(hook, std::memory_order_release); }

int32_t CallCdnDomainHook(const std::string& url) {
  CdnDomainHookFn hook = g_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(url) : 0;
}

int32_t CdnDomainHook(const std::string& url) { return GetPatchApp()->client.RegisterCdnDomain(url); }

std::shared_ptr<lt::plugin> MakeWebSeedPlugin(std::shared_ptr<SourceCounters> counters, int rangeFollowsRateUpTo) {
  return std::make_shared<WebSeedPlugin>(std::move(counters), rangeFollowsRateUpTo);
}
