// The patcher's firewall rule, so that the torrent download may accept peers: an inbound rule
// "Lumenfield" for the running executable, else an authorised application of that name, both in the
// platform's rule store (platform/system/firewall_store.h). The outcome is only logged.
#include <mutex>
#include <string>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/engine/system_checks.h"
#include "platform/system/firewall_store.h"

namespace {

constexpr const char* kRuleName = "Lumenfield";

std::mutex g_path_lock;
std::string g_path_for_test;

}  // namespace

std::string Firewall::ExecutablePath() {
  {
    std::lock_guard<std::mutex> hold(g_path_lock);
    if (!g_path_for_test.empty()) return g_path_for_test;
  }
  char path[1024] = {};
  if (!CvGetProcessPath(path, sizeof path)) return std::string();
  return path;
}

void Firewall::SetExecutablePathForTest(const char* path) {
  std::lock_guard<std::mutex> hold(g_path_lock);
  g_path_for_test = path != nullptr ? path : "";
}

bool Firewall::AddVistaRule() {
  const std::string app = ExecutablePath();
  if (app.empty()) {
    K7Log(K7LOG_ALWAYS, "Failed to NetFwRule::get_ApplicationName: 0x%x", 0x80004005u);
    return false;
  }
  // Every rule of the name counts: once two share it, an enabled one with this exact path means
  // the rule is there (looking at the first alone would add one more on every run).
  CvFirewallResult result = CvFirewallChange([&](CvFirewallContents& store) {
    for (const CvFirewallRule& r : store.rules) {
      if (r.name == kRuleName && r.enabled && r.application == app) return false;
    }
    CvFirewallRule rule;
    rule.name = kRuleName;
    rule.application = app;
    store.rules.push_back(rule);
    K7Log(K7LOG_ALWAYS, "firewall rule %s added for [%s]", kRuleName, app.c_str());
    return true;
  });
  if (result != CV_FIREWALL_OK) {
    K7Log(K7LOG_ALWAYS, "CoCreateInstance INetFwRules::Add error: 0x %x.\n", static_cast<unsigned>(result));
    return false;
  }
  return true;
}

bool Firewall::AddXpApplication() {
  const std::string app = ExecutablePath();
  CvFirewallResult result = CvFirewallChange([&](CvFirewallContents& store) {
    for (const CvFirewallApplication& a : store.applications) {
      if (a.image == app && a.enabled) return false;
    }
    CvFirewallApplication entry;
    entry.name = kRuleName;
    entry.image = app;
    store.applications.push_back(entry);
    return true;
  });
  if (result != CV_FIREWALL_OK) {
    K7Log(K7LOG_ALWAYS, "WindowsFirewallAddApp failed: 0x%08lx\n", static_cast<unsigned long>(result));
    return false;
  }
  return true;
}

void Firewall::AddRule() {
  if (!AddVistaRule()) AddXpApplication();
}
