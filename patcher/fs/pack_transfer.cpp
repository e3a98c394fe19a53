// Record data between callers and the archive file: per-thread windows and positioned transfers.
//
// Every thread has, per open archive, one 1 MiB window. Windows are found by the archive's id
// (fresh for every Open, never an address that a later Pack could reuse) in a thread-local list;
// the archive keeps the list of all its windows. A window is freed either by the archive's Close
// or at the end of its thread, whichever comes first; both run under the registry lock, so they
// never race. A window remembers the record and the record's generation it was filled under, so
// it never serves bytes of a record that was rewritten, moved or removed since.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/log/log.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pack.h"

struct PackWindowRegistry {
  std::mutex lock;
  std::unordered_map<uint64_t, Pack*> live;
  uint64_t nextId = 0;

  // Never destroyed: threads may end after the static destructors ran.
  static PackWindowRegistry& Get() {
    static PackWindowRegistry* registry = new PackWindowRegistry;
    return *registry;
  }

  static void FreeWindow(IoWindow* window) {
    FsFreeBuffer(window->buffer);
    delete window;
  }

  static void Detach(Pack* pack, IoWindow* window) {
    std::lock_guard<std::mutex> guard(pack->windowsLock_);
    auto& all = pack->windows_;
    all.erase(std::remove(all.begin(), all.end(), window), all.end());
  }
};

namespace {

struct ThreadWindows {
  struct Slot {
    uint64_t packId;
    IoWindow* window;
  };
  std::vector<Slot> slots;

  ~ThreadWindows() {
    PackWindowRegistry& registry = PackWindowRegistry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const Slot& slot : slots) {
      auto it = registry.live.find(slot.packId);
      if (it == registry.live.end()) continue;  // its archive was closed: the window is gone
      PackWindowRegistry::Detach(it->second, slot.window);
      PackWindowRegistry::FreeWindow(slot.window);
    }
  }
};

thread_local ThreadWindows t_windows;
// The window found last, for the common case of one archive read in many pieces (plain values:
// no thread-local constructor check on the way).
thread_local uint64_t t_lastPackId = 0;
thread_local IoWindow* t_lastWindow = nullptr;

int64_t AlignDown(int64_t n) { return n & ~(kPakSector - 1); }

void SelectWindow(IoWindow* window, const PakFileEntry* record, uint64_t generation, int mode) {
  if (window->record == record && window->generation == generation && window->mode == mode) return;
  window->record = record;
  window->generation = generation;
  window->mode = mode;
  window->start = 0;
  window->valid = 0;
}

}  // namespace

void Pack::Register() {
  PackWindowRegistry& registry = PackWindowRegistry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  id_ = ++registry.nextId;
  registry.live.emplace(id_, this);
}

void Pack::Unregister() {
  PackWindowRegistry& registry = PackWindowRegistry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.live.erase(id_);
  std::lock_guard<std::mutex> windowsGuard(windowsLock_);
  for (IoWindow* window : windows_) PackWindowRegistry::FreeWindow(window);
  windows_.clear();
}

size_t Pack::WindowCount() {
  std::lock_guard<std::mutex> guard(windowsLock_);
  return windows_.size();
}

IoWindow* Pack::GetCache() {
  if (fd_ < 0) return nullptr;
  if (t_lastPackId == id_ && t_lastWindow != nullptr) return t_lastWindow;
  for (const ThreadWindows::Slot& slot : t_windows.slots) {
    if (slot.packId == id_) {
      t_lastPackId = id_;
      t_lastWindow = slot.window;
      return slot.window;
    }
  }
  auto* window = new IoWindow;
  window->buffer = static_cast<uint8_t*>(FsAllocBuffer(kPakWindowBytes));
  if (window->buffer == nullptr) {
    delete window;
    return nullptr;
  }
  PackWindowRegistry& registry = PackWindowRegistry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  // Slots of closed archives point at freed windows: drop them.
  auto& slots = t_windows.slots;
  slots.erase(std::remove_if(slots.begin(), slots.end(),
                             [&](const ThreadWindows::Slot& s) { return registry.live.count(s.packId) == 0; }),
              slots.end());
  if (registry.live.count(id_) == 0) {
    PackWindowRegistry::FreeWindow(window);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> windowsGuard(windowsLock_);
    windows_.push_back(window);
  }
  slots.push_back({id_, window});
  t_lastPackId = id_;
  t_lastWindow = window;
  return window;
}

int64_t Pack::ReadEntryData(PakFileEntry* entry, char* buffer, int64_t length, int64_t* position) {
  if (fd_ < 0 || entry == nullptr || buffer == nullptr || position == nullptr || length <= 0) return 0;
  PakRecord* record = AsRecord(entry);
  if (record->placeholder || record->removed.load(std::memory_order_acquire)) return 0;
  int64_t pos = *position;
  const int64_t fileSize = static_cast<int64_t>(record->fileSize);
  if (pos < 0 || pos >= fileSize) return 0;
  const int64_t n = std::min(length, fileSize - pos);
  IoWindow* window = GetCache();
  if (window == nullptr) return 0;
  SelectWindow(window, record, record->generation.load(std::memory_order_acquire), IoWindow::kReading);
  const int64_t base = static_cast<int64_t>(record->offset);
  int64_t done = 0;
  while (done < n) {
    if (pos >= window->start && pos < window->start + window->valid) {
      int64_t take = std::min(n - done, window->start + window->valid - pos);
      std::memcpy(buffer + done, window->buffer + (pos - window->start), static_cast<size_t>(take));
      done += take;
      pos += take;
      continue;
    }
    const int64_t missing = n - done;
    if (missing >= kPakWindowBytes) {
      // A whole window or more: straight into the caller's buffer.
      int64_t got = host_io::ReadAt(fd_, buffer + done, missing, base + pos);
      if (got > 0) {
        done += got;
        pos += got;
      }
      if (got != missing) {
        K7Log(K7LOG_ERROR, "(%s): reading pack file(%s) at %lld ended after %lld of %lld bytes", record->name,
              path_.c_str(), static_cast<long long>(base + pos), static_cast<long long>(got < 0 ? 0 : got),
              static_cast<long long>(missing));
        break;
      }
      continue;
    }
    // Fill the window from the sector that holds pos, reading ahead to the record's end.
    window->start = AlignDown(pos);
    window->valid = 0;
    const int64_t want = std::min(kPakWindowBytes, PakRoundUp(fileSize - window->start));
    int64_t got = host_io::ReadAt(fd_, window->buffer, want, base + window->start);
    if (got > 0) window->valid = got;
    if (window->start + window->valid <= pos) {
      K7Log(K7LOG_ERROR, "(%s): reading pack file(%s) at %lld failed: the data is not there", record->name,
            path_.c_str(), static_cast<long long>(base + pos));
      window->valid = 0;
      break;
    }
  }
  *position = pos;
  return done;
}

int64_t Pack::WriteEntryData(PakFileEntry* entry, const char* data, int64_t length, int64_t* position) {
  if (fd_ < 0 || IsReadOnly() || entry == nullptr || position == nullptr || length < 0) return 0;
  if (data == nullptr && length > 0) return 0;
  PakRecord* record = AsRecord(entry);
  if (record->placeholder || record->removed.load(std::memory_order_acquire)) return 0;
  const int64_t start = *position;
  const uint64_t capacity = PakRecordCapacity(*record);
  int64_t end = 0;
  if (start < 0 || __builtin_add_overflow(start, length, &end) || static_cast<uint64_t>(end) > capacity) {
    K7Log(K7LOG_ERROR, "(%s): unbounded writing is forbidden!", record->name);
    return 0;
  }
  // Until the caller stores the digest of the new bytes, no digest is better than a stale one.
  std::memset(record->md5, 0, sizeof record->md5);
  if (length == 0) {
    record->storedSize = record->fileSize = static_cast<uint64_t>(start);
    record->spare = capacity - static_cast<uint64_t>(start);
    record->generation.store(NextGeneration(), std::memory_order_release);
    *position = 0;
    return 0;
  }
  IoWindow* window = GetCache();
  if (window == nullptr) return 0;
  record->generation.store(NextGeneration(), std::memory_order_release);
  SelectWindow(window, record, 0, IoWindow::kWriting);
  const int64_t base = static_cast<int64_t>(record->offset);
  const int64_t room = static_cast<int64_t>(capacity);
  int64_t pos = start;
  int64_t written = 0;
  bool failed = false;
  while (written < length) {
    const int64_t left = length - written;
    const int64_t sector = AlignDown(pos);
    const int64_t head = pos - sector;
    if (head == 0 && left >= kPakWindowBytes) {
      // Whole sectors straight from the caller's buffer.
      const int64_t body = AlignDown(left);
      int64_t put = host_io::WriteAt(fd_, data + written, body, base + pos);
      if (put != body) {
        if (put > 0) {
          written += put;
          pos += put;
        }
        failed = true;
        break;
      }
      written += body;
      pos += body;
      continue;
    }
    const int64_t chunk = std::min(left, kPakWindowBytes - head);
    if (head > 0) {
      // A write that starts inside a sector keeps the sector's earlier bytes.
      std::memset(window->buffer, 0, static_cast<size_t>(head));
      host_io::ReadAt(fd_, window->buffer, head, base + sector);
    }
    std::memcpy(window->buffer + head, data + written, static_cast<size_t>(chunk));
    const int64_t used = head + chunk;
    // Zeros to the sector's end, never past the record's room.
    const int64_t padded = std::max(used, std::min(PakRoundUp(used), room - sector));
    std::memset(window->buffer + used, 0, static_cast<size_t>(padded - used));
    int64_t put = host_io::WriteAt(fd_, window->buffer, padded, base + sector);
    if (put != padded) {
      int64_t dataPut = std::min(chunk, std::max<int64_t>(0, put - head));
      written += dataPut;
      pos += dataPut;
      failed = true;
      break;
    }
    written += chunk;
    pos += chunk;
  }
  if (failed) {
    K7Log(K7LOG_ERROR, "(%s): writing pack file(%s) failed after %lld of %lld bytes", record->name, path_.c_str(),
          static_cast<long long>(written), static_cast<long long>(length));
  }
  record->storedSize = record->fileSize = static_cast<uint64_t>(pos);
  record->spare = capacity - static_cast<uint64_t>(pos);
  record->generation.store(NextGeneration(), std::memory_order_release);
  window->record = nullptr;
  *position = pos;
  return written;
}

bool Pack::WriteDirect(PakFileEntry* entry, const char* data, const int64_t* length, int64_t* position) {
  if (fd_ < 0 || IsReadOnly() || entry == nullptr || data == nullptr || length == nullptr || position == nullptr) {
    return false;
  }
  PakRecord* record = AsRecord(entry);
  if (record->placeholder || record->removed.load(std::memory_order_acquire) || !IsNonZero64(record->storedSize)) {
    return false;
  }
  int64_t end = 0;
  // Past the record's room the bytes would land in another record.
  if (*length < 0 || *position < 0 || __builtin_add_overflow(*position, *length, &end) ||
      static_cast<uint64_t>(end) > PakRecordCapacity(*record)) {
    K7Log(K7LOG_ERROR, "(%s): unbounded writing is forbidden!", record->name);
    return false;
  }
  record->generation.store(NextGeneration(), std::memory_order_release);
  int64_t put = host_io::WriteAt(fd_, data, *length, static_cast<int64_t>(record->offset) + *position);
  record->generation.store(NextGeneration(), std::memory_order_release);
  if (put > 0) *position += put;
  return put == *length;
}
