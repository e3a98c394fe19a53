// Opening addresses outside the patcher.
#include "platform/browser/external_link.h"

#include <strings.h>

#include "common/log/log.h"
#include "common/system/process.h"

bool IsOpenableExternalLink(const std::string& url) {
  // Control characters have no place in an address handed to another program.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

bool OpenExternalLink(const std::string& url) {
  if (!IsOpenableExternalLink(url)) {
    K7Log(K7LOG_WARNING, "refused to open an address that is no web address (%.200s)", url.c_str());
    return false;
  }
  // xdg-open gets the address as its one argument; no shell reads it.
  std::string lowered = url;
  for (size_t i = 0; i < lowered.size() && lowered[i] != ':'; ++i) lowered[i] = static_cast<char>(tolower(lowered[i]));
  if (CvShellExecute(nullptr, "open", lowered.c_str(), nullptr, nullptr, 1) == 0) {
    K7Log(K7LOG_ERROR, "xdg-open could not be started for an external link");
    return false;
  }
  return true;
}
