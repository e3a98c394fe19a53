// The rule store: a Data tree of "rule" and "application" nodes, one attribute per field.
#include "platform/system/firewall_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/config/data.h"
#include "common/log/log.h"
#include "platform/system/folders.h"

namespace {

// Keeps the rule store consistent between processes by doing each read or change whole, under one
// exclusive file lock. CvFirewallChange finds the path, takes the lock, loads the tree into plain
// structs, lets the caller edit them and saves the result; CvFirewallRead stops after loading. The
// lock is on a separate file because Save renames a new file over the store, and a lock on the
// store would stay with the replaced one. The lock object's lifetime is the transaction, so it
// must outlive both Load and Save.
class StoreLock {
 public:
  explicit StoreLock(const std::string& store) {
    std::string path = store + ".lock";
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_CLOEXEC keeps a program started
    // meanwhile from inheriting the descriptor and with it the lock.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // Waits without a limit for another holder; a signal only restarts the wait.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~StoreLock() {
    // Closing the descriptor releases the lock. The lock file itself stays for the next user.
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// False only when the store exists and cannot be read or parsed.
bool Load(const std::string& path, CvFirewallContents* out) {
  // Only a missing file counts as an empty store; another error, such as a folder that may not be
  // searched, is a failure, so Save never replaces what could not be looked at.
  if (access(path.c_str(), F_OK) != 0) return errno == ENOENT;
  Data root;
  bool notFound = false;
  if (!root.LoadFromFile(path.c_str(), &notFound)) {
    // An empty file reads as not found: an empty store.
    if (notFound && access(path.c_str(), R_OK) == 0) {
      FILE* f = fopen(path.c_str(), "re");
      bool empty = f != nullptr && fgetc(f) == EOF;
      if (f != nullptr) fclose(f);
      if (empty) return true;
    }
    return false;
  }
  // Nodes of other names are skipped and so are not written by a later Save, which builds the file
  // from the structs alone.
  for (Data* node = root.FirstChild(); node != nullptr; node = node->Next()) {
    if (strcmp(node->StrValue(), "rule") == 0) {
      CvFirewallRule r;
      r.name = node->StrAttribute("name", "");
      r.application = node->StrAttribute("application", "");
      r.direction = node->IntAttribute("direction", 1);
      r.action = node->IntAttribute("action", 1);
      r.protocol = node->IntAttribute("protocol", 256);
      r.profiles = node->IntAttribute("profiles", 7);
      // A missing attribute reads as disabled here and as 0 for edge_traversal below, unlike the
      // struct's own defaults of true and 2.
      r.enabled = node->BoolAttribute("enabled", false);
      r.edge_traversal = node->IntAttribute("edge_traversal", 0);
      out->rules.push_back(r);
    } else if (strcmp(node->StrValue(), "application") == 0) {
      CvFirewallApplication a;
      a.name = node->StrAttribute("name", "");
      a.image = node->StrAttribute("image", "");
      a.enabled = node->BoolAttribute("enabled", false);
      out->applications.push_back(a);
    }
  }
  return true;
}

bool Save(const std::string& path, const CvFirewallContents& contents) {
  Data root("firewall");
  for (const CvFirewallRule& r : contents.rules) {
    Data* node = new Data("rule");
    node->SetAttribute("name", r.name.c_str());
    node->SetAttribute("application", r.application.c_str());
    node->SetAttribute("direction", r.direction);
    node->SetAttribute("action", r.action);
    node->SetAttribute("protocol", r.protocol);
    node->SetAttribute("profiles", r.profiles);
    node->SetAttribute("enabled", r.enabled);
    node->SetAttribute("edge_traversal", r.edge_traversal);
    root.Add(node);
  }
  for (const CvFirewallApplication& a : contents.applications) {
    Data* node = new Data("application");
    node->SetAttribute("name", a.name.c_str());
    node->SetAttribute("image", a.image.c_str());
    node->SetAttribute("enabled", a.enabled);
    root.Add(node);
  }
  // With process 4321 this is "firewall.cfg.new.4321". It lies in the store's own folder, so the
  // rename stays within one file system and replaces the store in one step.
  std::string temp = path + ".new." + std::to_string(getpid());
  if (!root.Save(temp.c_str(), false)) {
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool CvFirewallStorePath(std::string* path) {
  char folder[4096];
  if (!CvGetFolder(CV_FOLDER_CONFIG, folder, sizeof folder, true)) return false;
  *path = std::string(folder) + "/firewall.cfg";
  return true;
}

// The callback runs with the lock held and must not call CvFirewallChange or CvFirewallRead: they
// open the lock file anew, and flock would wait for this very call to end.
CvFirewallResult CvFirewallChange(const std::function<bool(CvFirewallContents&)>& change) {
  std::string path;
  if (!CvFirewallStorePath(&path)) return CV_FIREWALL_NO_FOLDER;
  StoreLock lock(path);
  if (!lock.held()) return CV_FIREWALL_LOCK;
  CvFirewallContents contents;
  if (!Load(path, &contents)) {
    K7Log(K7LOG_ALWAYS, "firewall store [%s] cannot be read; left as it is", path.c_str());
    return CV_FIREWALL_UNREADABLE;
  }
  // False drops any edits the callback made to the contents; no file is written and the result is
  // still OK.
  if (!change(contents)) return CV_FIREWALL_OK;
  return Save(path, contents) ? CV_FIREWALL_OK : CV_FIREWALL_WRITE;
}

CvFirewallResult CvFirewallRead(CvFirewallContents* out) {
  std::string path;
  if (!CvFirewallStorePath(&path)) return CV_FIREWALL_NO_FOLDER;
  StoreLock lock(path);
  if (!lock.held()) return CV_FIREWALL_LOCK;
  // Load appends, so old entries must go first. Without a folder or lock the function has returned
  // already and the caller's contents are unchanged.
  out->rules.clear();
  out->applications.clear();
  return Load(path, out) ? CV_FIREWALL_OK : CV_FIREWALL_UNREADABLE;
}
