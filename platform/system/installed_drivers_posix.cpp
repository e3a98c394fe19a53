// Installed drivers from sysfs: a device's driver is the name its "driver" link points at.
#include "platform/system/installed_drivers.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system/network_adapters.h"

namespace {

// Finds driver names by following sysfs links and pairs each with a version. The video path lists
// the card folders, sorts them and builds a name from the module and PCI ids; the network path
// starts from the default route's adapter. Both end in DriverVersion, which feeds a line of text
// to CvParseVersionParts. Paths are built with Under, so a test root moves the whole lookup.
std::string Under(const char* root, const std::string& path) {
  return std::string(root != nullptr ? root : "") + path;
}

// Reads at most 255 characters and drops the line ending. An empty file fails like a missing one,
// and out is then left as it was.
bool ReadFirstLine(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char line[256];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  line[strcspn(line, "\r\n")] = 0;
  *out = line;
  return true;
}

// The last component of the link's target.
bool LinkName(const std::string& link, std::string* out) {
  char target[PATH_MAX];
  // readlink does not add a terminating zero, so one byte is kept back for it. A target such as
  // "../../../bus/pci/drivers/i915" yields "i915".
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  const char* slash = strrchr(target, '/');
  *out = slash != nullptr ? slash + 1 : target;
  return !out->empty();
}

// "0x8086" -> "8086"
std::string PciId(const std::string& path) {
  std::string text;
  // An id that cannot be read becomes "0000", so the card is still listed under its driver.
  if (!ReadFirstLine(path, &text)) return "0000";
  if (text.rfind("0x", 0) == 0) text = text.substr(2);
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

void DriverVersion(const char* root, const std::string& driver, int parts[4]) {
  std::string text;
  // The kernel release is read only when the module has no version file. If both fail, the empty
  // text parses to four zeros.
  if (!ReadFirstLine(Under(root, "/sys/module/" + driver + "/version"), &text) &&
      !ReadFirstLine(Under(root, "/proc/sys/kernel/osrelease"), &text)) {
    text.clear();
  }
  CvParseVersionParts(text.c_str(), parts);
}

// Accepts "card0" but not "card" or a connector entry such as "card0-HDMI-A-1", because only
// digits may follow the prefix.
bool IsCardName(const char* name) {
  if (strncmp(name, "card", 4) != 0 || name[4] == 0) return false;
  for (const char* p = name + 4; *p != 0; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

// "6.1.0-18-amd64" gives 6, 1, 0, 0: the '-' ends the reading. A null text gives four zeros, and a
// fourth '.' also stops the loop, which keeps part inside the array.
void CvParseVersionParts(const char* text, int parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  int part = 0;
  for (const char* p = text; p != nullptr && *p != 0 && part < 4; ++p) {
    if (*p == '.') {
      ++part;
    } else if (isdigit(static_cast<unsigned char>(*p))) {
      parts[part] = parts[part] * 10 + (*p - '0');
    } else {
      break;
    }
  }
}

bool CvDriverTablesReadable(const char* root) {
  std::string folder = Under(root, "/sys/class");
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

std::vector<CvInstalledDriver> CvReadVideoDrivers(const char* root) {
  std::vector<CvInstalledDriver> out;
  std::string folder = Under(root, "/sys/class/drm");
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> cards;
  while (struct dirent* e = readdir(d)) {
    if (IsCardName(e->d_name)) cards.push_back(e->d_name);
  }
  closedir(d);
  // readdir has no fixed order. Comparing the numbers after "card" puts card2 before card10, which
  // a text comparison would not.
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    return atoi(a.c_str() + 4) < atoi(b.c_str() + 4);
  });
  for (const std::string& card : cards) {
    std::string device = folder + "/" + card + "/device";
    CvInstalledDriver driver;
    std::string module;
    // A card without a driver link is left out rather than listed without a name.
    if (!LinkName(device + "/driver", &module)) continue;
    driver.name = module + " " + PciId(device + "/vendor") + ":" + PciId(device + "/device");
    DriverVersion(root, module, driver.version);
    out.push_back(driver);
  }
  return out;
}

bool CvReadNetworkDriver(const char* root, CvInstalledDriver* out) {
  char adapter[64];
  if (!CvDefaultRouteAdapter(Under(root, "/proc/net/route").c_str(), adapter, sizeof adapter)) return false;
  std::string module;
  if (!LinkName(Under(root, "/sys/class/net/") + adapter + "/device/driver", &module)) return false;
  out->name = module;
  DriverVersion(root, module, out->version);
  return true;
}
