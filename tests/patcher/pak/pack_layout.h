// Helpers of the pak engine tests that look at a Pack's rooms: a text of its layout (records
// field by field, free regions by place and size, the data end) to compare states, and the
// places where a byte of the data region belongs to two rooms or to none.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "patcher/fs/pack.h"

namespace paktest {

inline std::string PackLayout(Pack& pack) {
  std::vector<std::string> used;
  for (const PakFileEntry& r : pack.UsedRecords()) {
    used.push_back(std::string(r.name) + "@" + std::to_string(r.offset) + "+" + std::to_string(r.storedSize) + "/" +
                   std::to_string(r.fileSize) + " spare " + std::to_string(r.spare));
  }
  std::sort(used.begin(), used.end());
  std::vector<std::pair<uint64_t, uint64_t>> free;
  for (const PakFileEntry& f : pack.FreeRecords()) free.push_back({f.offset, f.storedSize + f.spare});
  std::sort(free.begin(), free.end());
  std::string out;
  for (const std::string& u : used) out += u + "; ";
  for (const auto& [offset, size] : free) out += "free@" + std::to_string(offset) + "+" + std::to_string(size) + "; ";
  return out + "end " + std::to_string(pack.GetDataEnd());
}

// Empty when every byte of [0, data end) lies in exactly one room (a record's data and spare,
// or a free region); else where the first fault is.
inline std::string RoomFaults(Pack& pack) {
  struct Room {
    uint64_t start, end;
    std::string what;
  };
  std::vector<Room> rooms;
  for (const PakFileEntry& r : pack.UsedRecords()) {
    if (r.storedSize + r.spare > 0) rooms.push_back({r.offset, r.offset + r.storedSize + r.spare, r.name});
  }
  for (const PakFileEntry& f : pack.FreeRecords()) {
    rooms.push_back({f.offset, f.offset + f.storedSize + f.spare, "free"});
  }
  std::sort(rooms.begin(), rooms.end(), [](const Room& a, const Room& b) { return a.start < b.start; });
  uint64_t at = 0;
  std::string last = "the start";
  for (const Room& room : rooms) {
    if (room.start < at) return room.what + " at " + std::to_string(room.start) + " overlaps " + last;
    if (room.start > at) return "bytes " + std::to_string(at) + ".." + std::to_string(room.start) + " in no room";
    at = room.end;
    last = room.what;
  }
  if (at != static_cast<uint64_t>(pack.GetDataEnd())) {
    return "rooms end at " + std::to_string(at) + ", the data at " + std::to_string(pack.GetDataEnd());
  }
  return "";
}

}  // namespace paktest
