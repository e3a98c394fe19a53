// The reply grammar of the patch web service and its three readers.
//
// A reply is a sequence of records, each ended by '|'; text after the last '|' is ignored. A
// record is two fields split at its first ';'. A record without ';' gives the whole record as
// first field and the record without its first character as second field.
//
// Replies are outside input: names that become local files are checked here (IsSafeFileName), so
// that nothing is ever written outside the download folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/engine/patch_info.h"
#include "patcher/engine/service_info.h"

// Calls fn(first, second) for every record of the reply, in order.
template <class Fn>
void ForEachServiceRecord(std::string_view reply, Fn&& fn) {
  size_t start = 0;
  for (size_t bar = reply.find('|'); bar != std::string_view::npos; bar = reply.find('|', start)) {
    std::string_view record = reply.substr(start, bar - start);
    start = bar + 1;
    size_t semi = record.find(';');
    if (semi != std::string_view::npos) {
      fn(record.substr(0, semi), record.substr(semi + 1));
    } else {
      fn(record, record.empty() ? record : record.substr(1));
    }
  }
}

// The keys of the service answer, as bits of the `seen` mask of ParseServiceField.
enum ServiceKeyBit : uint32_t {
  kServiceKeyState = 1u << 0,
  kServiceKeyAuthIp = 1u << 1,
  kServiceKeyAuthPort = 1u << 2,
  kServiceKeyPatcherUpdate = 1u << 3,
  kServiceKeyCheckResult = 1u << 4,
  kServiceKeyLicenseVersion = 1u << 5,
  kServiceKeyDownloadMethod = 1u << 6,
  kServiceKeyExt = 1u << 7,
  kServiceKeyAll = (1u << 8) - 1,
};

// Stores one key's value unless that key was seen before (the first record of a key wins);
// unknown keys are ignored. Returns the key's bit, 0 for an unknown key.
uint32_t ParseServiceField(std::string_view key, std::string_view value, ServiceInfo* info, uint32_t* seen);
// True when all eight keys appeared.
bool ParseServiceList(std::string_view reply, ServiceInfo* info);

// Appends one PatchInfo per record (file name = first field, URL path = second field without its
// leading '/', base URL as given). False, with an error logged and the list left as it was, when a
// record has an unsafe file name or an empty path.
bool ParsePatchList(std::string_view reply, const char* baseUrl, PatchInfoList* list);

// Appends one DriverInfo per record: name = first field, version = up to four '.'-separated
// decimal parts of the second (missing parts 0).
void ParseDriverList(std::string_view reply, DriverInfoList* list);

// A name that may become a file in the download folder: not empty, not "." or "..", and without
// '/', '\\' or a control character.
bool IsSafeFileName(std::string_view name);
// The text with control characters shown as '?', for log lines about outside input.
std::string PrintableText(std::string_view text);
