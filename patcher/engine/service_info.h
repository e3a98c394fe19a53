// The patch web service's answer to the service query: what this installation may do. It lives in
// the application object; the service client fills it (patch_client.h), the patch run reads
// check_result, patcher_update, download_method and ext, the client start reads auth_ip, auth_port
// and license_version.
#pragma once

#include <cstdint>

#include "base/cry_inline_string.h"
#include "base/cry_string.h"

struct ServiceInfo {
  bool state = false;
  CryInlineStringT<char, 32> auth_ip;
  int32_t auth_port = 0;
  bool patcher_update = false;
  bool check_result = false;
  // The accepted legal-terms version: the service's value, then replaced by the user settings file.
  int32_t license_version = 0;
  int32_t download_method = -1;  // 0 torrent ("raster"), 1 external downloader ("pvr"), -1 not said
  CryString ext;                 // downloader addresses, separated by '|'
};
