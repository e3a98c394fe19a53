// Per-thread lock-priority stacks and their reports.
//
// Records live in a concurrent map keyed by thread id and are never removed, so a thread keeps a
// plain pointer to its own record. The set of reported stacks decides who reports: only the
// thread whose insert added a stack calls the history callback, however many threads hit it.
#include "common/system/lock_priority.h"

// oneTBB's containers keep a dummy list head in raw storage; GCC 12 reads its clean-up at -O2 as
// an access outside that array and warns from inside the library's headers.
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/concurrent_unordered_set.h>

#include <functional>
#include <memory>
#include <new>

#include "common/log/log.h"
#include "common/system/thread.h"
#include "common/text/format.h"

const char* const LockPrioName[kLockPriorityCount] = {
    "LPRIO_NONE", "LPRIO_OPMAP", "LPRIO_NET_CONSOLE", "LPRIO_OP_REALM", "LPRIO_OPMAP_CORPSE",
    "LPRIO_OPMAP_QUEUE", "LPRIO_GLOBAL_SCHEDULE_JOB", "LPRIO_RAID_RECRUIT_MANAGER",
    "LPRIO_OPMAP_VIS_SQUARE", "LPRIO_OPMAP_VIS_CELL", "LPRIO_WEB_SESSION",
    "LPRIO_STREAM_SESSION_NET_SEND", "LPRIO_EMBLEM_STREAM_HANDLER", "LPRIO_PLAYER_SESSION_INDEX",
    "LPRIO_TOWER_DEFENSE", "LPRIO_ZONE_PERMISSION", "LPRIO_SPECIALTY_MANAGER", "LPRIO_CC_CHAT",
    "LPRIO_CC_HERO_STATE", "LPRIO_ZONE_SESSION_SANDBOX", "LPRIO_PLAYER_SESSION",
    "LPRIO_ZONE_SESSION", "LPRIO_ZONE_SESSION_ADD_OPMAP", "LPRIO_WORLD_SERVER_OP_MAPS",
    "LPRIO_SESSION_IMMIGRATION", "LPRIO_IMMIGRATED_CHAR_MANAGER", "LPRIO_SQUAD", "LPRIO_TEAM",
    "LPRIO_HERO", "LPRIO_AUTH_CONNECTOR", "LPRIO_RESIDENT", "LPRIO_HOUSING_AREA",
    "LPRIO_COIN_TRANS", "LPRIO_CACHE_CHAR_INFO", "LPRIO_AGGRO_BROADCASTER",
    "LPRIO_WORLD_CHARACTER", "LPRIO_WORLD_BUTLER", "LPRIO_MATCH_MAKING", "LPRIO_SQUAD_MANAGER",
    "LPRIO_COFFER_TABLE", "LPRIO_FACTION", "LPRIO_RANK_RECORD", "LPRIO_RANK_SNAPSHOT",
    "LPRIO_RANK_HEIR_RANKER", "LPRIO_RANK_PERSONAL_DATA", "LPRIO_RANK_REWARD", "LPRIO_RANK_RESET",
    "LPRIO_CHAT_FILTER_HALVORN", "LPRIO_CC_SPECIALTY", "LPRIO_CC_MAP_EVENT",
    "LPRIO_CC_GAME_SCHEDULE", "LPRIO_CC_BOT_REPORT", "LPRIO_CC_FESTIVAL_GUIDE",
    "LPRIO_CC_HONOR_POINT_WAR", "LPRIO_CC_INVITATION", "LPRIO_CC_FRIEND", "LPRIO_CC_FACTION",
    "LPRIO_CC_FAMILY", "LPRIO_CC_CRAFT_ORDER", "LPRIO_CC_MATCH_SYSTEM",
    "LPRIO_SERVER_TRANSFER_HOUSING_MAN", "LPRIO_UCC_CHECK_LIST", "LPRIO_TRADE_HISTORY",
    "LPRIO_HALVORN_HEALTH_CARE", "LPRIO_ZVQ_WRAPPER", "LPRIO_PREFAB_XML_CACHE",
    "LPRIO_BACKPACK_ITEM_TRACKER", "LPRIO_INGAME_SHOP", "LPRIO_SERVER_HOUSING_AREA_ACTIVATION",
    "LPRIO_SEAMLESS_HOUSE_STARTUP", "LPRIO_MATCH_SYSTEM_MANAGER", "LPRIO_HACK_TRACE",
    "LPRIO_SEAMLESS_DOODAD_MANAGER_RESPAWN", "LPRIO_SEAMLESS_DOODAD_MANAGER_ZOMBIE",
    "LPRIO_CRIME_BLOODSTAIN", "LPRIO_CHAT_FILTER_HALVORN_GAMEDATA", "LPRIO_CHAT_FILTER",
    "LPRIO_BLOCK_NAME_TEXT", "LPRIO_AUCTION_PRICE_INFO", "LPRIO_CHARACTER_MANAGER",
    "LPRIO_SYSTEM_DOODAD_MANAGER", "LPRIO_BUTLER_MANAGER", "LPRIO_HOUSING_MANAGER",
    "LPRIO_TRANSFER_MANAGER", "LPRIO_MATE_MANAGER", "LPRIO_WORLD_SHIPYARD_MANAGER",
    "LPRIO_NPC_MANAGER", "LPRIO_SLAVE_MANAGER", "LPRIO_AGGRO_BROADCASTER_PACKET",
    "LPRIO_OPMAP_PLAYER_PACKET_BUMPER", "LPRIO_GAME_STATE_MANAGER", "LPRIO_INSTANT_PORTALS",
    "LPRIO_WORLD_SERVER_DEV_ZONES", "LPRIO_WORLD_SERVER_INSTANT_ZONES",
    "LPRIO_SEAMLESS_OPMAP_ZONE", "LPRIO_PACKET_BROADCASTER", "LPRIO_ZONE_LAUNCHER_HEARTBEAT",
    "LPRIO_ZONE_LAUNCHER_REQUEST_AUTO_START", "LPRIO_OPMAP_BUFF_STAT",
    "LPRIO_OPMAP_BUFF_UPDATE_STAT", "LPRIO_BLOCKED_CONTENT_SKILL", "LPRIO_BLOCKED_CONTENT_QUEST",
    "LPRIO_BLOCKED_CONTENT_DOODAD", "LPRIO_BLOCKED_CONTENT_ITEM_DROP",
    "LPRIO_BLOCKED_CONTENT_RANDOM_SHOP", "LPRIO_ZONE_STATUS_CHECK_REPORT",
    "LPRIO_ZONE_STATUS_CHECK_SUMMARY", "LPRIO_PLAYER_SESSION_SECOND_PASS",
    "LPRIO_PLAYER_SESSION_ACCOUNT_ATTRIBUTE", "LPRIO_PLAYER_SESSION_INPUT_UNITS",
    "LPRIO_PLAYER_SESSION_GAME_GUARD", "LPRIO_PLAYER_SESSION_CASH_SHOP",
    "LPRIO_BOT_CHECK_CONDITION", "LPRIO_INSTANT_PORTAL_MANAGER", "LPRIO_UNIT_ID_GEN",
    "LPRIO_EXPEDITION_WAR_HISTORY", "LPRIO_WEAK_FACTION_MERIT", "LPRIO_GEOM_STAT_OBJ",
    "LPRIO_GEOM_CHR", "LPRIO_AUCTION_SOLD_RECORD_MANAGER", "LPRIO_FORBIDDEN_BUFF",
    "LPRIO_GM_MESSAGE_WRITER", "LPRIO_NPC_LOG", "LPRIO_HACK_GUARD_IP_CHECKER",
    "LPRIO_WEB_SESSION_IDIP_CHECK", "LPRIO_FIREWALL", "LPRIO_SIZED_OP_MEMORY_MANAGER",
    "LPRIO_PROXY_SESSION_NET_SEND", "LPRIO_WEB_SESSION_NET_SEND", "LPRIO_PLAYER_SESSION_NET_SEND",
    "LPRIO_DB_SESSION_NET_SEND", "LPRIO_NET_CONNKEY_NET", "LPRIO_NET_CONNKEY_GEN_PLAYER_LISTENER",
    "LPRIO_NET_CONNKEY_GEN_STREAM_LISTENER", "LPRIO_NET_CONNKEY_GEN_ZONE_LISTENER",
    "LPRIO_NET_CONNKEY_GEN_WORLD_WEB_LISTENER", "LPRIO_NET_TIMER_QUEUE", "LPRIO_BLOCKED_ITEM_SELL",
    "LPRIO_EOS_EAC_LOCK", "LPRIO_NFT_LOCK",
};

namespace {

struct StackHash {
  size_t operator()(const PriorityLockRecord::LockStack& s) const { return s.hash; }
};

// A thread writes its record on every call; the padding keeps records of different threads off
// one cache line (the map's nodes are not over-aligned, so this is padding, not alignas).
struct PaddedRecord {
  explicit PaddedRecord(uint32_t thread_id) : record(thread_id) {}
  char before[64] = {};
  PriorityLockRecord record;
  char after[64] = {};
};

// The standard allocator rather than oneTBB's: its scalable allocator keeps nodes in pools that leak
// checkers do not scan. Records are kept by value and never erased, so a thread may hold a plain
// pointer to its own.
using RecordMap = tbb::concurrent_unordered_map<uint32_t, PaddedRecord, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                                std::allocator<std::pair<const uint32_t, PaddedRecord>>>;
using StackSet = tbb::concurrent_unordered_set<PriorityLockRecord::LockStack, StackHash,
                                               std::equal_to<PriorityLockRecord::LockStack>,
                                               std::allocator<PriorityLockRecord::LockStack>>;

RecordMap& Records() {
  static RecordMap records;
  return records;
}

StackSet& StackHistory() {
  static StackSet history;
  return history;
}

PriortyRecordManager::HistoryCallback& Callback() {
  static PriortyRecordManager::HistoryCallback callback;
  return callback;
}

// Both kept in static TLS: every call reads them, and a thread's id never changes.
thread_local PriorityLockRecord* t_record [[gnu::tls_model("initial-exec")]] = nullptr;
thread_local uint32_t t_thread_id [[gnu::tls_model("initial-exec")]] = 0;

uint32_t CurrentThreadId() {
  uint32_t id = t_thread_id;
  if (id == 0) t_thread_id = id = CryGetCurrentThreadId();
  return id;
}

uint32_t StackHashOf(const std::vector<uint16_t>& entries) {
  uint32_t hash = 0;
  for (size_t depth = 0; depth < entries.size(); ++depth) hash ^= static_cast<uint32_t>(entries[depth]) << (depth % 32);
  return hash;
}

void Push(PriorityLockRecord::LockStack& s, uint16_t priority) {
  s.hash ^= static_cast<uint32_t>(priority) << (s.stack.size() % 32);
  s.stack.push_back(priority);
}

// Formats into a 128-character text, as every report line is.
struct ReportText {
  char text[128];
  template <typename... Args>
  explicit ReportText(const char* fmt, Args... args) {
    CvFormatString(text, sizeof(text), fmt, args...);
  }
};

// Reports the stack once across all threads when a callback wants it; otherwise only logs.
void Report(PriorityLockRecord::LockStack& s, const char* text, bool log, int entering) {
  if (PriortyRecordManager::StackChecked(s) || !PriortyRecordManager::CheckStack(s)) {
    if (log) PrintStackTrace(text, true, nullptr);
    return;
  }
  PriortyRecordManager::LockHistory history;
  history.stack = s.stack;
  history.hash = s.hash;
  history.entering = entering;
  PrintStackTrace(text, log, &history.frames);
  PriortyRecordManager::PushHistory(history);
}

}  // namespace

bool PriorityLockRecord::EnterLockPriority(uint16_t priority) {
  const uint32_t self = CurrentThreadId();
  if (threadId != self) {
    K7Log(K7LOG_ERROR, "EnterLockPriority thread it not match! %u/%u", self, threadId);
    return false;
  }
  if (priority >= kLockPriorityCount) {
    K7Log(K7LOG_ERROR, "EnterLockPriority priority out of range! %u", static_cast<unsigned>(priority));
    return false;
  }
  if (!stack.stack.empty() && priority < stack.stack.back()) {
    const uint16_t top = stack.stack.back();
    ReportText text("LockPriority %d:%s over %d:%s!", static_cast<int>(priority), LockPrioName[priority],
                    static_cast<int>(top), LockPrioName[top]);
    Push(stack, priority);
    Report(stack, text.text, true, 1);
    return true;
  }
  Push(stack, priority);
  return true;
}

void PriorityLockRecord::LeaveLockPriority(uint16_t priority) {
  const uint32_t self = CurrentThreadId();
  if (threadId != self) {
    K7Log(K7LOG_ERROR, "LeaveLockPriority thread it not match! %u/%u", self, threadId);
    return;
  }
  if (priority >= kLockPriorityCount) {
    K7Log(K7LOG_ERROR, "LeaveLockPriority priority out of range! %u", static_cast<unsigned>(priority));
    return;
  }
  if (stack.stack.empty()) {
    ReportText text("LockPriority trace empty! %d:%s missing!", static_cast<int>(priority), LockPrioName[priority]);
    PrintStackTrace(text.text, true, nullptr);
    return;
  }
  // The topmost entry equal to priority; releases need not come in the reverse order of takes.
  size_t at = stack.stack.size();
  while (at > 0 && stack.stack[at - 1] != priority) --at;
  if (at == 0) {
    ReportText text("LockPriority %d:%s not held!", static_cast<int>(priority), LockPrioName[priority]);
    PrintStackTrace(text.text, true, nullptr);
    return;
  }
  Report(stack, "", false, 0);
  if (at == stack.stack.size()) {
    stack.stack.pop_back();
    stack.hash ^= static_cast<uint32_t>(priority) << (stack.stack.size() % 32);
  } else {
    stack.stack.erase(stack.stack.begin() + static_cast<std::ptrdiff_t>(at - 1));
    stack.hash = StackHashOf(stack.stack);
  }
}

bool PriortyRecordManager::EnterLockPriority(uint32_t priority) {
  if (priority >= kLockPriorityCount) {
    K7Log(K7LOG_ERROR, "EnterLockPriority priority out of range! %u", priority);
    return false;
  }
  PriorityLockRecord* record = t_record;
  if (record == nullptr) {
    const uint32_t self = CurrentThreadId();
    try {
      auto inserted = Records().emplace(self, PaddedRecord(self));
      record = &inserted.first->second.record;
      // A record that was already there belonged to an ended thread whose id the system reused:
      // what it held then is not held now.
      if (!inserted.second) record->stack = PriorityLockRecord::LockStack();
    } catch (const std::bad_alloc&) {
      K7Log(K7LOG_ERROR, "EnterLockPriority record create failed! %u", self);
      return false;
    }
    t_record = record;
  }
  return record->EnterLockPriority(static_cast<uint16_t>(priority));
}

void PriortyRecordManager::LeaveLockPriority(uint32_t priority) {
  if (priority >= kLockPriorityCount) {
    K7Log(K7LOG_ERROR, "LeaveLockPriority priority out of range! %u", priority);
    return;
  }
  if (t_record == nullptr) {
    // Nothing was entered on this thread: an empty stack, and no record is made for it.
    ReportText text("LockPriority trace empty! %d:%s missing!", static_cast<int>(priority), LockPrioName[priority]);
    PrintStackTrace(text.text, true, nullptr);
    return;
  }
  t_record->LeaveLockPriority(static_cast<uint16_t>(priority));
}

bool PriortyRecordManager::StackChecked(PriorityLockRecord::LockStack& s) {
  if (!Callback()) return true;
  if (s.stack.size() < 2) return true;
  return StackHistory().count(s) != 0;
}

bool PriortyRecordManager::CheckStack(PriorityLockRecord::LockStack& s) { return StackHistory().insert(s).second; }

void PriortyRecordManager::PushHistory(LockHistory& history) {
  if (Callback()) Callback()(history);
}

void PriortyRecordManager::SetPushHistoryCallback(HistoryCallback callback) { Callback() = std::move(callback); }
