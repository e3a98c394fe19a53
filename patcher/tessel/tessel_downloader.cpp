// The external downloader: the same patch pieces as the torrent download, fetched over HTTP from
// the first downloader address the patch service named. The torrent files of the patch list give
// the file names, sizes and SHA-1 piece hashes; each file is fetched into patch_data, continued by
// a byte range after a stop, and every piece is checked before the file enters the catalog (a bad
// piece is fetched again). Pause holds the transfer; the manager's KeepRunning ends it.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include "common/system/std_thread.h"
#include "patcher/engine/downloader_api.h"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;  // rounds without progress before a file is given up

struct FileJob {
  std::string stored;  // path below patch_data as the torrent names it
  std::string url;
  int64_t size = 0;
  bool piece = false;  // a patch piece (enters the catalog)
  CatalogKey key;
};

struct TorrentJob {
  std::shared_ptr<lt::torrent_info> info;
  std::vector<FileJob> files;
};

int64_t SizeOnDisk(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Checks the pieces of one torrent while its bytes arrive, on a thread of its own, so that the
// check needs no second pass over the files. Bytes are fed in the torrent's order; a caller that
// cannot keep that order marks the stream broken and checks the files afterwards instead.
class StreamHasher {
 public:
  explicit StreamHasher(const lt::torrent_info* info) : info_(info), worker_([this] { Work(); }) {}
  ~StreamHasher() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  int64_t Position() const { return position_; }
  bool Broken() const { return broken_; }
  void Break() { broken_ = true; }

  void Feed(const char* data, size_t n) {
    if (broken_) return;
    batch_.insert(batch_.end(), data, data + n);
    position_ += static_cast<int64_t>(n);
    if (batch_.size() >= (1u << 20)) Flush();
  }

  // Waits for every fed byte; the pieces that did not match (all pieces must have been fed).
  std::vector<lt::piece_index_t> Finish() {
    Flush();
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return queue_.empty() && !busy_; });
    return bad_;
  }

 private:
  void Flush() {
    if (batch_.empty()) return;
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return queued_ < (64u << 20); });  // bounded memory
    queued_ += batch_.size();
    queue_.push_back(std::move(batch_));
    batch_ = std::vector<char>();
    batch_.reserve(1u << 20);
    wake_.notify_one();
  }

  void Work() {
    const lt::file_storage& files = info_->files();
    lt::piece_index_t piece(0);
    int64_t inPiece = 0;
    lt::hasher h;
    while (true) {
      std::vector<char> chunk;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      size_t at = 0;
      while (at < chunk.size() && piece < files.end_piece()) {
        int64_t want = files.piece_size(piece) - inPiece;
        size_t n = static_cast<size_t>(std::min<int64_t>(want, static_cast<int64_t>(chunk.size() - at)));
        h.update(chunk.data() + at, static_cast<int>(n));
        at += n;
        inPiece += static_cast<int64_t>(n);
        if (inPiece == files.piece_size(piece)) {
          if (h.final() != info_->hash_for_piece(piece)) {
            std::lock_guard<std::mutex> hold(lock_);
            bad_.push_back(piece);
          }
          h.reset();
          inPiece = 0;
          ++piece;
        }
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        queued_ -= chunk.size();
        busy_ = false;
      }
      done_.notify_all();
    }
  }

  const lt::torrent_info* info_;
  std::vector<char> batch_;
  int64_t position_ = 0;
  bool broken_ = false;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::deque<std::vector<char>> queue_;
  size_t queued_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::vector<lt::piece_index_t> bad_;
  CvThread worker_;  // last: starts once everything above exists
};

class TesselStatus : public ISessionStatus {
 public:
  explicit TesselStatus(std::atomic<int64_t>* received) : received_(received) {}
  int32_t GetDownloadRate() override {
    auto now = std::chrono::steady_clock::now();
    int64_t bytes = received_->load();
    double dt = std::chrono::duration<double>(now - lastTime_).count();
    if (dt >= 0.5) {
      rate_ = static_cast<int32_t>((bytes - lastBytes_) / dt);
      lastBytes_ = bytes;
      lastTime_ = now;
    }
    return rate_;
  }

 private:
  std::atomic<int64_t>* received_;
  int64_t lastBytes_ = 0;
  std::chrono::steady_clock::time_point lastTime_ = std::chrono::steady_clock::now();
  int32_t rate_ = 0;
};

class TesselDownloader final : public IDownloaderProxy {
 public:
  TesselDownloader() : status_(&received_) {}
  ~TesselDownloader() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }

  bool Init(IDownloaderStub* stub, const char* urls, const PatchInfoList* patches) override {
    if (stub_ != nullptr) return false;
    stub_ = stub;
    std::string text = urls != nullptr ? urls : "";
    std::string base = text.substr(0, text.find('^'));
    base = base.substr(0, base.find('|'));
    if (base.rfind("http://", 0) != 0) {
      stub_->LogError("tessel: no downloader address in (%s)", text.c_str());
      return false;
    }
    if (base.back() != '/') base += '/';
    curl_ = curl_easy_init();
    if (curl_ == nullptr) return false;
    int64_t total = 0;
    for (const PatchInfo& patch : *patches) {
      TorrentJob job;
      lt::error_code ec;
      std::string path = std::string("patch_data/") + patch.fileName.c_str();
      job.info = std::make_shared<lt::torrent_info>(path, ec);
      if (ec || job.info->num_pieces() == 0) {
        stub_->LogError("tessel: can not load %s: %s", path.c_str(), ec ? ec.message().c_str() : "no pieces");
        return false;
      }
      const lt::file_storage& files = job.info->files();
      for (lt::file_index_t i : files.file_range()) {
        FileJob f;
        f.stored = files.file_path(i);
        f.size = files.file_size(i);
        f.url = base + Escape(f.stored);
        std::string own(files.file_name(i));
        f.piece = !files.pad_file_at(i) && ParsePieceName(own.c_str(), &f.key);
        if (!f.piece && !files.pad_file_at(i)) stub_->LogError("not a patch piece, left out: %s", f.stored.c_str());
        total += f.size;
        job.files.push_back(std::move(f));
      }
      jobs_.push_back(std::move(job));
    }
    stub_->GetProgress()->total.store(total);
    stub_->RequestDiskCheck(0, 0);
    return true;
  }

  int IsExternal() override { return 1; }
  ISessionStatus* GetSessionStatus() override { return started_ ? &status_ : nullptr; }
  bool Start() override {
    started_ = true;
    return true;
  }
  void Pause() override { paused_ = true; }
  void Resume() override { paused_ = false; }

  bool Run() override {
    UpdateDone();
    for (TorrentJob& job : jobs_) {
      bool verified = false;
      for (int round = 0; round < kAttempts && !verified; ++round) {
        StreamHasher hasher(job.info.get());
        int64_t offset = 0;
        for (FileJob& f : job.files) {
          if (!Fetch(f, &hasher, offset)) return false;
          offset += f.size;
        }
        if (!stub_->KeepRunning()) return false;
        if (hasher.Broken() || hasher.Position() != offset) {
          verified = Verify(job);
        } else {
          std::vector<lt::piece_index_t> bad = hasher.Finish();
          CutBack(job, bad);
          verified = bad.empty();
        }
      }
      if (!verified) {
        stub_->LogError("tessel: pieces of %s stay damaged", job.info->name().c_str());
        return false;
      }
      for (const FileJob& f : job.files) {
        if (f.piece) stub_->AddCatalogEntry(f.key.from, f.key.to, f.key.chunk, f.stored.c_str());
      }
    }
    UpdateDone();
    return true;
  }

 private:
  std::string Escape(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(start, end - start);
      char* e = curl_easy_escape(curl_, part.c_str(), static_cast<int>(part.size()));
      out += e != nullptr ? e : "";
      curl_free(e);
      if (end < path.size()) out += '/';
      start = end + 1;
    }
    return out;
  }

  void UpdateDone() {
    int64_t done = 0;
    for (const TorrentJob& job : jobs_) {
      for (const FileJob& f : job.files) {
        int64_t have = SizeOnDisk("patch_data/" + f.stored);
        done += have > 0 ? std::min(have, f.size) : 0;
      }
    }
    base_done_ = done;
    stub_->GetProgress()->done.store(done);
  }

  // The transfer state the callbacks see.
  struct Transfer {
    TesselDownloader* self = nullptr;
    std::FILE* out = nullptr;
    std::string path;
    int64_t offset = 0;     // where this request starts in the file
    int64_t written = 0;    // bytes written by this request
    int64_t limit = 0;      // the file's size
    StreamHasher* hasher = nullptr;
    long status = 0;
    bool refused = false;
    bool held = false;  // the transfer is paused by the write callback
  };

  static size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->self->paused_.load()) {
      t->held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->status == 0) {
      curl_easy_getinfo(t->self->curl_, CURLINFO_RESPONSE_CODE, &t->status);
      if (t->status == 200 && t->offset > 0) {
        // The server ignored the range: the whole file comes again.
        std::fclose(t->out);
        t->out = std::fopen(t->path.c_str(), "wb");
        t->self->base_done_ -= t->offset;
        t->offset = 0;
        t->hasher->Break();
      } else if (!(t->status == 206 && t->offset > 0) && !(t->status == 200 && t->offset == 0)) {
        t->refused = true;
        return 0;
      }
    }
    if (t->out == nullptr || t->offset + t->written + static_cast<int64_t>(n) > t->limit) {
      t->refused = true;  // more bytes than the file has
      return 0;
    }
    if (std::fwrite(data, 1, n, t->out) != n) return 0;
    t->hasher->Feed(data, n);
    t->written += static_cast<int64_t>(n);
    t->self->received_.fetch_add(static_cast<int64_t>(n));
    t->self->stub_->GetProgress()->done.store(t->self->base_done_ + t->offset + t->written);
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->self->stub_->KeepRunning()) return 1;
    if (t->held && !t->self->paused_.load()) {
      t->held = false;
      curl_easy_pause(t->self->curl_, CURLPAUSE_CONT);
    }
    return 0;
  }

  // Brings one file to its full size; false when it cannot be fetched or the manager stops.
  // Feeds the bytes of the file on disk from where the hasher stands to have; breaks the stream
  // when the file no longer holds what was fed.
  void CatchUp(StreamHasher* hasher, const std::string& path, int64_t fileOffset, int64_t have) {
    if (hasher->Broken()) return;
    int64_t from = hasher->Position() - fileOffset;
    if (from < 0 || from > have) {
      hasher->Break();
      return;
    }
    if (from == have) return;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::vector<char> buffer(1 << 20);
    if (in == nullptr || std::fseek(in, static_cast<long>(from), SEEK_SET) != 0) {
      hasher->Break();
    } else {
      while (from < have) {
        size_t n = std::fread(buffer.data(), 1, static_cast<size_t>(std::min<int64_t>(have - from, 1 << 20)), in);
        if (n == 0) {
          hasher->Break();
          break;
        }
        hasher->Feed(buffer.data(), n);
        from += static_cast<int64_t>(n);
      }
    }
    if (in != nullptr) std::fclose(in);
  }

  bool Fetch(FileJob& f, StreamHasher* hasher, int64_t fileOffset) {
    std::string path = "patch_data/" + f.stored;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int failures = 0;
    while (true) {
      if (!stub_->KeepRunning()) return false;
      int64_t have = SizeOnDisk(path);
      if (have > f.size) {
        fs::resize_file(path, 0, ec);
        have = 0;
      }
      if (have == f.size && have >= 0) {
        CatchUp(hasher, path, fileOffset, have);
        return true;
      }
      if (have < 0) have = 0;
      CatchUp(hasher, path, fileOffset, have);
      Transfer t;
      t.self = this;
      t.path = path;
      t.offset = have;
      t.limit = f.size;
      t.hasher = hasher;
      t.out = std::fopen(path.c_str(), have > 0 ? "ab" : "wb");
      if (t.out == nullptr) {
        stub_->LogError("tessel: can not write %s", path.c_str());
        return false;
      }
      std::setvbuf(t.out, nullptr, _IOFBF, 1 << 20);
      base_done_ = stub_->GetProgress()->done.load() - have;
      CURLcode rc = Perform(f.url, &t);
      bool closed = std::fclose(t.out) == 0;
      int64_t after = SizeOnDisk(path);
      if (f.size == 0 && after < 0) {
        std::FILE* touch = std::fopen(path.c_str(), "wb");
        if (touch != nullptr) std::fclose(touch);
        after = 0;
      }
      if (rc == CURLE_OK && closed && after == f.size) {
        UpdateDone();
        return true;
      }
      if (!stub_->KeepRunning()) return false;
      if (paused_.load()) {
        // A transfer that ended during the pause continues from where it stopped once resumed.
        while (paused_.load() && stub_->KeepRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (t.refused && t.status != 0 && t.status != 200 && t.status != 206) {
        stub_->LogError("tessel: %s: HTTP status %ld", f.url.c_str(), t.status);
        return false;
      }
      stub_->LogWarning("tessel: %s: %s (%lld of %lld bytes)", f.url.c_str(),
                        t.refused ? "refused answer" : curl_easy_strerror(rc), static_cast<long long>(after),
                        static_cast<long long>(f.size));
      failures = after > have ? 0 : failures + 1;
      if (failures >= kAttempts) return false;
    }
  }

  CURLcode Perform(const std::string& url, Transfer* t) {
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "tessel");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &TesselDownloader::OnData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &TesselDownloader::OnProgress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    std::string range;
    if (t->offset > 0) {
      range = std::to_string(t->offset) + "-";
      curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
    }
    return curl_easy_perform(curl_);
  }

  // Every piece of the torrent against its SHA-1; the files of a bad piece are cut back to where
  // the piece starts, so the next round fetches it again. True when all pieces match.
  bool Verify(TorrentJob& job) {
    const lt::file_storage& files = job.info->files();
    std::vector<char> buffer;
    bool good = true;
    for (lt::piece_index_t p : files.piece_range()) {
      int size = files.piece_size(p);
      buffer.resize(static_cast<size_t>(size));
      std::vector<lt::file_slice> slices = files.map_block(p, 0, size);
      size_t at = 0;
      bool read = true;
      for (const lt::file_slice& s : slices) {
        std::string path = "patch_data/" + files.file_path(s.file_index);
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr || std::fseek(in, static_cast<long>(s.offset), SEEK_SET) != 0 ||
            std::fread(buffer.data() + at, 1, static_cast<size_t>(s.size), in) != static_cast<size_t>(s.size)) {
          read = false;
        }
        if (in != nullptr) std::fclose(in);
        at += static_cast<size_t>(s.size);
      }
      if (read && lt::hasher(buffer.data(), size).final() == job.info->hash_for_piece(p)) continue;
      good = false;
      CutBack(job, {p});
    }
    UpdateDone();
    return good;
  }

  // Cuts the files of each bad piece back to where the piece starts in them, so that the next
  // round fetches it again.
  void CutBack(TorrentJob& job, const std::vector<lt::piece_index_t>& bad) {
    const lt::file_storage& files = job.info->files();
    for (lt::piece_index_t p : bad) {
      stub_->LogWarning("tessel: piece %d of %s is damaged", static_cast<int>(p), job.info->name().c_str());
      for (const lt::file_slice& s : files.map_block(p, 0, files.piece_size(p))) {
        std::error_code ec;
        std::string path = "patch_data/" + files.file_path(s.file_index);
        if (SizeOnDisk(path) > s.offset) fs::resize_file(path, static_cast<uintmax_t>(s.offset), ec);
      }
    }
    if (!bad.empty()) UpdateDone();
  }

  IDownloaderStub* stub_ = nullptr;
  CURL* curl_ = nullptr;
  std::vector<TorrentJob> jobs_;
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> received_{0};
  int64_t base_done_ = 0;
  std::atomic<bool> started_{false};
  TesselStatus status_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IDownloaderProxy* CreateTesselDownloader() {
  return new TesselDownloader();
}

extern "C" __attribute__((visibility("default"))) void DestroyTesselDownloader(IDownloaderProxy* proxy) {
  delete proxy;
}
