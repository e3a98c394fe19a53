/*
 * Turns the text replies of the patch web service into the service answer, the list of files to
 * fetch and the list of drivers. The three list readers share ForEachServiceRecord, which cuts a
 * reply into pairs of fields and hands each pair to a callback. They differ in strictness: the
 * service answer must contain every key, the patch list is taken whole or not at all, and the
 * driver list accepts whatever arrives. Results are written into objects the caller owns.
 */
#include "patcher/engine/service_reply.h"

#include <string>

#include "common/log/log.h"
#include "common/text/number_text.h"

namespace {

// Folds only A to Z, independent of the locale. Both texts must end together, so "tru" and "truex"
// do not equal "true".
bool EqualsNoCase(std::string_view a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == 0;
}

// The copy supplies the terminating zero that the conversion needs; a view into the reply has none
// of its own.
int32_t Decimal(std::string_view text) {
  std::string copy(text);
  return CvAtoI32(copy.c_str(), nullptr, 10);
}

}  // namespace

uint32_t ParseServiceField(std::string_view key, std::string_view value, ServiceInfo* info, uint32_t* seen) {
  struct Key {
    const char* name;
    uint32_t bit;
  };
  static const Key kKeys[] = {
      {"state", kServiceKeyState},
      {"auth_ip", kServiceKeyAuthIp},
      {"auth_port", kServiceKeyAuthPort},
      {"patcher_update", kServiceKeyPatcherUpdate},
      {"check_result", kServiceKeyCheckResult},
      {"license_version", kServiceKeyLicenseVersion},
      {"download_method", kServiceKeyDownloadMethod},
      {"ext", kServiceKeyExt},
  };
  uint32_t bit = 0;
  // Keys are compared with their case, unlike the words "true", "raster" and "pvr" in the values.
  for (const Key& k : kKeys) {
    if (key == k.name) bit = k.bit;
  }
  // A repeated key still returns its bit, though its value is dropped: "state;true|state;false|"
  // leaves state true.
  if (bit == 0 || (*seen & bit) != 0) return bit;
  *seen |= bit;
  std::string text(value);
  switch (bit) {
    case kServiceKeyState: info->state = EqualsNoCase(value, "true"); break;
    case kServiceKeyAuthIp: info->auth_ip = text.c_str(); break;
    case kServiceKeyAuthPort: info->auth_port = Decimal(value); break;
    case kServiceKeyPatcherUpdate: info->patcher_update = EqualsNoCase(value, "true"); break;
    case kServiceKeyCheckResult: info->check_result = EqualsNoCase(value, "true"); break;
    case kServiceKeyLicenseVersion: info->license_version = Decimal(value); break;
    // Any other word leaves download_method as it was, yet the key counts as seen.
    case kServiceKeyDownloadMethod:
      if (EqualsNoCase(value, "raster")) {
        info->download_method = 0;
      } else if (EqualsNoCase(value, "pvr")) {
        info->download_method = 1;
      }
      break;
    case kServiceKeyExt:
      // A '|' would end the record, so the addresses arrive separated by '^': "a^b" is stored as
      // "a|b".
      info->ext = text.c_str();
      info->ext.ReplaceChar('^', '|');
      break;
    default: break;
  }
  return bit;
}

// Only the presence of the keys is judged, not their values. When one is missing, the fields
// already read stay in info.
bool ParseServiceList(std::string_view reply, ServiceInfo* info) {
  uint32_t seen = 0;
  ForEachServiceRecord(reply, [&](std::string_view key, std::string_view value) { ParseServiceField(key, value, info, &seen); });
  return seen == kServiceKeyAll;
}

bool IsSafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // char may be signed; without the cast, bytes from 0x80 up, as in UTF-8 names, could be
    // negative and pass for control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string PrintableText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Records gather in found and reach list only at the end, so a bad record late in the reply cannot
// leave half a list behind.
bool ParsePatchList(std::string_view reply, const char* baseUrl, PatchInfoList* list) {
  PatchInfoList found;
  bool ok = true;
  ForEachServiceRecord(reply, [&](std::string_view name, std::string_view path) {
    // ForEachServiceRecord cannot be stopped from the callback, so the records after a refused one
    // are passed over here.
    if (!ok) return;
    // The first character is dropped whatever it is: "/a/b.zip" becomes "a/b.zip". The test for
    // empty is needed because substr(1) on an empty view throws.
    std::string_view urlPath = path.empty() ? path : path.substr(1);
    if (!IsSafeFileName(name)) {
      K7Log(K7LOG_ERROR, "refused patch list record: bad file name [%s]", PrintableText(name).c_str());
      ok = false;
      return;
    }
    if (urlPath.empty()) {
      K7Log(K7LOG_ERROR, "refused patch list record: empty path for [%s]", PrintableText(name).c_str());
      ok = false;
      return;
    }
    PatchInfo info;
    info.baseUrl = baseUrl;
    info.urlPath = std::string(urlPath).c_str();
    info.fileName = std::string(name).c_str();
    found.push_back(info);
  });
  if (!ok) return false;
  list->insert(list->end(), found.begin(), found.end());
  return true;
}

void ParseDriverList(std::string_view reply, DriverInfoList* list) {
  ForEachServiceRecord(reply, [&](std::string_view name, std::string_view version) {
    DriverInfo info;
    info.name = std::string(name).c_str();
    size_t start = 0;
    // "10.2.5" fills parts 0 to 2 and stops at the missing dot; in "1.2.3.4.5" the fifth part is
    // ignored.
    for (int part = 0; part < 4 && start <= version.size(); ++part) {
      size_t dot = version.find('.', start);
      std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      info.version[part] = Decimal(piece);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    list->push_back(info);
  });
}
