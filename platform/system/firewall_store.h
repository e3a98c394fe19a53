// The firewall on this platform: a rule store with the operations the patcher needs of a system
// firewall (inbound rules by name with their application, and the list of authorised applications),
// kept as "firewall.cfg" in the configuration folder (platform/system/folders.h) in the library's
// configuration text format. It changes no system firewall: it records what the patcher asked for.
//
// Every change runs as one transaction under an flock on "firewall.cfg.lock" beside the store, and
// the new store is written to a temporary file and renamed over the old one, so two processes that
// change it at once both keep their change and a reader never sees half a file. A store that
// exists but cannot be read or parsed is logged and left exactly as it is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/cvcommon_api.h"

struct CvFirewallRule {
  std::string name;
  std::string application;
  int direction = 1;       // inbound
  int action = 1;          // allow
  int protocol = 256;      // any
  int profiles = 7;        // domain, private, public
  bool enabled = true;
  int edge_traversal = 2;  // decided by the application
};

struct CvFirewallApplication {
  std::string name;
  std::string image;
  bool enabled = true;
};

struct CvFirewallContents {
  std::vector<CvFirewallRule> rules;
  std::vector<CvFirewallApplication> applications;
};

enum CvFirewallResult {
  CV_FIREWALL_OK = 0,          // changed and saved, or nothing to change
  CV_FIREWALL_NO_FOLDER = 1,   // no configuration folder
  CV_FIREWALL_LOCK = 2,        // the lock could not be taken
  CV_FIREWALL_UNREADABLE = 3,  // the store exists but cannot be read; left untouched
  CV_FIREWALL_WRITE = 4,       // the new store could not be written
};

// The store's path ("<configuration folder>/firewall.cfg"); false when there is no such folder.
CVCOMMON_API bool CvFirewallStorePath(std::string* path);
// Reads the store (a missing store is empty), lets change edit the contents and, when it returns
// true, writes them back; all under the store's lock.
CVCOMMON_API CvFirewallResult CvFirewallChange(const std::function<bool(CvFirewallContents&)>& change);
// Reads the store (a missing store is empty) under the lock.
CVCOMMON_API CvFirewallResult CvFirewallRead(CvFirewallContents* out);
