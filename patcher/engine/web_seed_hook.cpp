#include "patcher/engine/web_seed_hook.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>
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

// The seed's URL. The library exports no type information for its connection classes, so the
// sanitizer's dynamic-type check of this downcast could not link: it is left out here only (the
// connection's type was checked by the caller).
__attribute__((no_sanitize("vptr"))) const std::string* WebSeedUrl(lt::peer_connection* connection) {
  auto* web = static_cast<lt::web_peer_connection*>(connection);
  return web != nullptr ? &web->url() : nullptr;
}

class PeerCounter final : public lt::peer_plugin {
 public:
  PeerCounter(std::shared_ptr<SourceCounters> counters, int index, bool webSeed)
      : counters_(std::move(counters)), index_(index), webSeed_(webSeed) {}

  bool on_piece(lt::peer_request const& piece, lt::span<char const>) override {
    counters_->received[static_cast<size_t>(index_)].fetch_add(piece.length, std::memory_order_relaxed);
    return false;
  }
  void on_disconnect(lt::error_code const& ec) override {
    if (webSeed_ && !IsOrdinaryClose(ec)) K7Log(K7LOG_MESSAGE, "*** web_peer_connection error: %s", ec.message().c_str());
  }

 private:
  std::shared_ptr<SourceCounters> counters_;
  int index_;
  bool webSeed_;
};

class TorrentCounter final : public lt::torrent_plugin {
 public:
  explicit TorrentCounter(std::shared_ptr<SourceCounters> counters) : counters_(std::move(counters)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override {
    int index = 0;
    bool webSeed = false;
    switch (pc.type()) {
      case lt::connection_type::url_seed: {
        webSeed = true;
        std::shared_ptr<lt::peer_connection> native = pc.native_handle();
        const std::string* url = WebSeedUrl(native.get());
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
    return std::make_shared<PeerCounter>(counters_, index, webSeed);
  }

 private:
  std::shared_ptr<SourceCounters> counters_;
};

class WebSeedPlugin final : public lt::plugin {
 public:
  explicit WebSeedPlugin(std::shared_ptr<SourceCounters> counters) : counters_(std::move(counters)) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const&, lt::client_data_t) override {
    return std::make_shared<TorrentCounter>(counters_);
  }

 private:
  std::shared_ptr<SourceCounters> counters_;
};

}  // namespace

void SetCdnDomainHook(CdnDomainHookFn hook) { g_hook.store(hook, std::memory_order_release); }

int32_t CallCdnDomainHook(const std::string& url) {
  CdnDomainHookFn hook = g_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(url) : 0;
}

int32_t CdnDomainHook(const std::string& url) { return GetPatchApp()->client.RegisterCdnDomain(url); }

std::shared_ptr<lt::plugin> MakeWebSeedPlugin(std::shared_ptr<SourceCounters> counters) {
  return std::make_shared<WebSeedPlugin>(std::move(counters));
}
