// The self-update: files from the content server, a key pair made here, the new patcher a small
// stamped program that records its arguments. Every call that can end the process runs in a
// started copy of this program (the DISABLED_ child entries), driven by CV_TEST_SU_* variables.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/digest/base64.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/self_update.h"
#include "platform/system/folders.h"
#include "common/text/string_utils.h"
#include "engine_test_support.h"
#include "support/test_files.h"
#include "support/test_servers.h"

namespace {

using Names = std::vector<std::string>;

// The four files an install starts with. Tests loop over this list to check for old contents and
// for "___" copies. The supplement extra.dat is not in it, so an update that places extra.dat has
// no old file to keep.
const Names kPlaced = {"libcvdiag.so", "libcvcommon.so", "libtessel.so", "patcher"};

// Sizes the buffer for padded Base64, four characters for each started group of three bytes: 32
// bytes give 4 * 11 = 44, 64 bytes give 4 * 22 = 88. The encoder's return value then sets the
// final length.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = Base64Encode(reinterpret_cast<const char*>(data), out.data(), static_cast<int>(size));
  out.resize(n);
  return out;
}

// An Ed25519 key pair: signs texts and gives the public key in the setting's form.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // key_ is still null here, which makes OpenSSL allocate a new key. The context is needed only
    // for the generation; the key itself lives until the destructor.
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // Gives the bare 32-byte key as 44 Base64 characters, without PEM or DER wrapping and without a
  // line end. Tests pass it to the child as update_key.
  std::string PublicKey() const {
    unsigned char raw[32];
    size_t len = sizeof(raw);
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return Base64(raw, len);
  }
  std::string Sign(const std::string& text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof(sig);
    // Ed25519 hashes the message itself, so the digest argument must stay null, and the text has
    // to be signed in one call instead of being fed in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    // The 64-byte signature becomes 88 characters and a newline, which is the content published as
    // update.manifest.sig.
    return Base64(sig, len) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Lower-case hex, high half of each byte first: 0xa5 becomes "a5", and a whole digest is 64
// characters. Manifest lines start with this text.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += std::string{kHex[md[i] >> 4], kHex[md[i] & 15]};
  return hex;
}

// Puts a comma after each name, the last one too: {"a", "b"} becomes "a,b,". SplitList drops empty
// items, so the child gets back the same list.
std::string Lines(const Names& names) {
  std::string s;
  for (const std::string& n : names) s += n + ",";
  return s;
}

Names SplitList(const std::string& text, char sep) {
  Names out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// The install: root/bin holds the installed patcher's files, root/patch_data the downloads.
struct Install {
  // Must stay declared before bin and data: members are initialised in declaration order, and both
  // paths are built from root.
  cvtest::TempDir root;
  std::string bin = root / "bin";
  std::string data = root / "patch_data";
  Install() {
    cvtest::MakeDirs(bin);
    cvtest::MakeDirs(data);
    // Each file's text names the file and says it is the installed one, so a later read shows
    // whether it was replaced, restored or swapped with another.
    for (const std::string& n : kPlaced) cvtest::WriteText(bin + "/" + n, "installed " + n);
  }
  std::string Bin(const std::string& n) const { return cvtest::ReadText(bin + "/" + n); }
  // Checks two things for each placed name: the old contents, and that no "___" copy exists. A
  // swap that was made and then only half undone would fail on the second. It does not look at
  // extra.dat.
  bool Unchanged() const {
    for (const std::string& n : kPlaced) {
      if (Bin(n) != "installed " + n || cvtest::Exists(bin + "/" + n + "___")) return false;
    }
    return true;
  }
};

struct ChildResult {
  // Stays -1 when the child could not be started, a value that none of the tests expects.
  int code = -1;
  std::string log;
};

// Runs the child entry with the environment given; waits for it.
ChildResult RunChild(const char* test, const std::vector<std::pair<std::string, std::string>>& env) {
  char exe[4096];
  EXPECT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  cvtest::TempDir logDir;
  std::string log = logDir / "child.log";
  setenv("CV_TEST_SU_LOG", log.c_str(), 1);
  // The child reads its settings from the environment it inherits, so they are set in this process
  // just before the start and removed right after it. A variable left behind would reach the next
  // child.
  for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
  std::string filter = std::string("--gtest_filter=SelfUpdateChild.") + test;
  // The child entries carry the DISABLED_ prefix, so an ordinary run passes over them. The copy
  // needs both the flag that allows disabled tests and a filter naming the one entry to run.
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
  HANDLE child = CvStartProcess(exe, argv, nullptr);
  for (const auto& kv : env) unsetenv(kv.first.c_str());
  unsetenv("CV_TEST_SU_LOG");
  ChildResult r;
  EXPECT_NE(child, nullptr);
  if (child == nullptr) return r;
  // A result of 0 means the child ended within the 60 seconds. Its exit code and log are read only
  // after that, when it can write no more.
  EXPECT_EQ(CvWaitForSyncObject(child, 60000), 0u);
  CvGetExitCodeProcess(child, &r.code);
  CvCloseSyncObject(child);
  r.log = cvtest::ReadText(log);
  return r;
}

// Turns an unset variable into an empty text, because building a std::string from null, or handing
// null to atoi, is undefined. The entries' opening checks call getenv directly, as they must tell
// unset from empty.
const char* Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

// ---- child entries ----

// Self-update of CV_TEST_SU_ROOT/bin from CV_TEST_SU_ROOT/patch_data; exits 7 when it comes back.
TEST(SelfUpdateChild, DISABLED_Update) {
  // When someone runs the disabled tests by hand, this returns from the entry before it reaches
  // _exit, which would end the whole test program.
  ASSERT_NE(getenv("CV_TEST_SU_LOG"), nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler(Env("CV_TEST_SU_LOG"), nullptr));
  static PatchApp app;
  app.config.update_key = Env("CV_TEST_SU_KEY");
  app.self_update_folder = std::string(Env("CV_TEST_SU_ROOT")) + "/bin";
  // A failing move is tried ten times, so the wait between tries is cut to 1 ms.
  app.self_update_retry_ms = 1;
  // The login key comes back in the relaunch argument, which the swap test expects to be "KEY
  // 1&ka".
  CvCopyString(app.login_key, sizeof(app.login_key), "KEY 1");
  app.channel_index = 1;
  // The revision this run claims to have. The new patcher's stamp, 1000000 in these tests, must be
  // above it for the update to be accepted.
  SetPatcherRevision(atoll(Env("CV_TEST_SU_REVISION")));
  app.SelfUpdate(SplitList(Env("CV_TEST_SU_NAMES"), ','));
  // _exit runs no destructors or exit handlers, so the log is flushed by hand first. Code 7 tells
  // the parent that SelfUpdate returned; a relaunch ends the child with 0, and a relaunch that
  // cannot start with 255.
  CvGetLogHandler()->FlushLogToFile();
  _exit(7);
}

TEST(SelfUpdateChild, DISABLED_RestartElevated) {
  ASSERT_NE(getenv("CV_TEST_SU_LOG"), nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler(Env("CV_TEST_SU_LOG"), nullptr));
  static PatchApp app;
  // Expected not to return: the child ends with 0 once pkexec is started and with 255 when it
  // cannot be. Code 7 would mean that the call came back.
  app.RestartElevated();
  _exit(7);
}

// The swap of CV_TEST_SU_ROOT/bin from CV_TEST_SU_ROOT/patch_data, killed right after move
// CV_TEST_SU_STOP_MOVE of the name CV_TEST_SU_STOP_NAME.
TEST(SelfUpdateChild, DISABLED_SwapKilled) {
  ASSERT_NE(getenv("CV_TEST_SU_LOG"), nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler(Env("CV_TEST_SU_LOG"), nullptr));
  SelfUpdatePlan plan;
  plan.programFolder = std::string(Env("CV_TEST_SU_ROOT")) + "/bin";
  plan.updateFolder = std::string(Env("CV_TEST_SU_ROOT")) + "/patch_data";
  plan.retryMs = 1;
  const std::string stopName = Env("CV_TEST_SU_STOP_NAME");
  const int stopMove = atoi(Env("CV_TEST_SU_STOP_MOVE"));
  // Called after each move with the file's name and the move's number. SIGKILL cannot be caught,
  // so no undo or cleanup code runs and the folder stays as that move left it. The log must be
  // flushed before the signal or its last lines are lost.
  plan.afterMove = [&](const std::string& name, int move) {
    if (name != stopName || move != stopMove) return;
    CvGetLogHandler()->FlushLogToFile();
    raise(SIGKILL);
  };
  // Calls the swap directly, with no manifest, signature or stamp check before it, so the test
  // using this entry needs only files in the two folders.
  SwapUpdateFiles(plan, SplitList(Env("CV_TEST_SU_NAMES"), ','));
  _exit(7);
}

// The renewal of CV_TEST_SU_PROGRAM, killed right after step CV_TEST_SU_STOP_MOVE.
TEST(SelfUpdateChild, DISABLED_RenewKilled) {
  ASSERT_NE(getenv("CV_TEST_SU_LOG"), nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler(Env("CV_TEST_SU_LOG"), nullptr));
  const int stop = atoi(Env("CV_TEST_SU_STOP_MOVE"));
  // The stop number is compared with the RenewStep passed in. The flush before the kill matters
  // here, since the parent looks for that step's "Renew#" line in the log.
  RenewProgramFile(Env("CV_TEST_SU_PROGRAM"), 1, [&](RenewStep step) {
    if (step != stop) return;
    CvGetLogHandler()->FlushLogToFile();
    raise(SIGKILL);
  });
  _exit(7);
}

// PatchApp::RenewSelf with CV_TEST_SU_ROOT as the patcher's folder; exits 7 when it comes back.
TEST(SelfUpdateChild, DISABLED_Renew) {
  ASSERT_NE(getenv("CV_TEST_SU_LOG"), nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler(Env("CV_TEST_SU_LOG"), nullptr));
  static PatchApp app;
  // Here the root itself is the patcher's folder, unlike in the update entry, which adds "/bin".
  app.self_update_folder = Env("CV_TEST_SU_ROOT");
  app.self_update_retry_ms = 1;
  app.RenewSelf();
  CvGetLogHandler()->FlushLogToFile();
  _exit(7);
}

// ---- the tests ----

class SelfUpdateTest : public ::testing::Test {
 public:
  // Puts the published update on the content server (and a supplement on the service), then
  // downloads it into the install as the patch run does.
  void Publish(const std::string& newPatcher, bool listSupplement = true) {
    std::string manifest;
    // The contents differ from the "installed ..." texts and from one another, so the tests can
    // tell which version of which file lies under a name.
    for (const std::string& n : {std::string("libcvdiag.so"), std::string("libcvcommon.so"), std::string("libtessel.so")}) {
      files_[n] = "new " + n + std::string(1500, 'x');
    }
    files_["patcher"] = newPatcher;
    files_["extra.dat"] = std::string(1500, 'e');
    for (const auto& kv : files_) {
      // Leaves the supplement out of the manifest only. It is still served and downloaded, so the
      // refusal must come from the manifest check and not from a missing file.
      if (kv.first == "extra.dat" && !listSupplement) continue;
      manifest += Sha256Hex(kv.second) + " " + kv.first + "\n";
    }
    for (const auto& kv : files_) {
      if (kv.first == "extra.dat") {
        servers.ServiceFile("sup/extra.dat", kv.second);
      } else {
        servers.ContentFile(kv.first, kv.second);
      }
    }
    servers.ContentFile("supplement.txt", "90|sup/extra.dat\n");
    servers.ContentFile("update.manifest", manifest);
    // Signs the same bytes that are published, so the manifest must be complete by now; one line
    // added afterwards would break the signature.
    servers.ContentFile("update.manifest.sig", signer.Sign(manifest));

    // Downloads go to patch_data under the current folder, so the client works from the install's
    // root; the child later looks for the files there.
    cvtest::InFolder in(install.root.path());
    PatchClient client;
    ASSERT_TRUE(client.Open());
    client.SetBaseUrl(servers.ServiceUrl().c_str());
    client.SetUpdateUrl(servers.ContentUrl().c_str());
    ASSERT_TRUE(client.DownloadPatcherFiles());
    // Publish may run many times in one test, so the names of the previous round are dropped
    // first.
    names_.clear();
    client.DownloadSupplements(77, &names_);
    ASSERT_EQ(names_, Names{"extra.dat"});
    // Adds the patcher's own files behind the supplement. The loop starts at kFirstPlacedFile, so
    // entries before that index are downloaded but not handed over for placing.
    for (int i = PatchClient::kFirstPlacedFile; i < PatchClient::kPatcherFileCount; ++i) names_.push_back(PatchClient::kPatcherFiles[i]);
  }

  ChildResult Update(const std::string& key, int64_t revision = 77) {
    // CV_TEST_UPDATE_RECORD is not read by the child entry. It passes through to the patcher that
    // the child starts, which writes its arguments to that path; no file there means that no
    // patcher was started.
    return RunChild("DISABLED_Update", {{"CV_TEST_SU_ROOT", install.root.path()},
                                        {"CV_TEST_SU_KEY", key},
                                        {"CV_TEST_SU_REVISION", std::to_string(revision)},
                                        {"CV_TEST_SU_NAMES", Lines(names_)},
                                        {"CV_TEST_UPDATE_RECORD", record_}});
  }

  std::string PatcherProgram() const { return cvtest::ReadText(CV_UPDATE_PATCHER); }

  cvtest::TestServers servers;
  Install install;
  Signer signer;
  std::map<std::string, std::string> files_;
  Names names_;
  cvtest::TempDir recordDir_;
  // Built from recordDir_, so it has to stay declared after it.
  std::string record_ = recordDir_ / "args";
};

// Follows an accepted update from end to end: publish and download, swap and relaunch in a child,
// then the removal of the old copies that the next start would do.
TEST_F(SelfUpdateTest, AVerifiedUpdateIsSwappedAndRelaunched) {
  ASSERT_TRUE(servers.ok());
  Publish(PatcherProgram());
  ChildResult r = Update(signer.PublicKey());
  ASSERT_EQ(r.code, 0) << r.log;
  // The new patcher started with the relaunch arguments of the default launch.
  std::string args;
  // The relaunched patcher is a separate process that may still be starting when the child has
  // ended, so its record is polled for, up to 1000 times 10 ms, or about ten seconds.
  for (int i = 0; i < 1000 && !cvtest::Exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cvtest::ReadText(record_), "KEY 1&ka\n");
  for (const std::string n : {"libcvdiag.so", "libcvcommon.so", "libtessel.so", "patcher", "extra.dat"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(install.Bin(n), files_[n]);
    struct stat st;
    ASSERT_EQ(stat((install.bin + "/" + n).c_str(), &st), 0);
    // The placed files must end up with mode 0755, whatever mode the downloads had; the patcher
    // could not be started without the execute bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The download is moved into place, not copied, so nothing may remain under its name in
    // patch_data.
    EXPECT_FALSE(cvtest::Exists(install.data + "/" + n));
    if (n != "extra.dat") {
      EXPECT_EQ(install.Bin(n + "___"), "installed " + n);
    }
  }
  EXPECT_FALSE(cvtest::Exists(install.bin + "/extra.dat___")) << "nothing was installed under that name";
  EXPECT_NE(r.log.find("NOTICE: SelfUpdate#1 from(" + install.bin + "/patcher) to(" + install.bin + "/patcher___)"),
            std::string::npos) << r.log;
  // The next start removes the old copies.
  EXPECT_EQ(DeleteUpdateLeftoversIn(install.bin.c_str()), 4);
  for (const std::string& n : kPlaced) EXPECT_FALSE(cvtest::Exists(install.bin + "/" + n + "___"));
  // Removing leftovers must take only the "___" copies and leave the new program under its own
  // name.
  EXPECT_EQ(install.Bin("patcher"), files_["patcher"]);
}

// Each case breaks one condition of an otherwise good update and expects the matching refusal. A
// refusal comes before the first move, so the install stays untouched and all the cases can share
// it.
TEST_F(SelfUpdateTest, RefusedUpdatesMoveNothing) {
  ASSERT_TRUE(servers.ok());
  Signer other;
  struct Case {
    const char* name;
    std::function<void(SelfUpdateTest&)> change;
    std::string key;
    int64_t revision;
    const char* logged;
  } cases[] = {
      {"no key", [](SelfUpdateTest&) {}, "", 77, "no update key is configured [" },
      {"another key", [](SelfUpdateTest&) {}, other.PublicKey(), 77, "the signature does not hold ["},
      {"signature over other bytes",
       [](SelfUpdateTest& t) { cvtest::WriteText(t.install.data + "/update.manifest.sig", t.signer.Sign("other")); },
       "", 77, "the signature does not hold ["},
      {"manifest changed after signing",
       [](SelfUpdateTest& t) {
         // The added line is well formed and the digests of the real files still match, so only
         // the signature over the whole manifest can catch the change.
         std::string m = cvtest::ReadText(t.install.data + "/update.manifest");
         cvtest::WriteText(t.install.data + "/update.manifest", m + Sha256Hex("x") + " libevil.so\n");
       },
       "", 77, "the signature does not hold ["},
      {"digest mismatch",
       [](SelfUpdateTest& t) { cvtest::WriteText(t.install.data + "/libtessel.so", "changed on the way"); }, "", 77,
       "digest mismatch ["},
      {"stamp equal", [](SelfUpdateTest&) {}, "", 1000000, "new patcher revision 1000000 is not above 1000000 ["},
      {"stamp below", [](SelfUpdateTest&) {}, "", 2000000, "new patcher revision 1000000 is not above 2000000 ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Downloads the update anew, which replaces whatever the previous case changed in patch_data.
    Publish(PatcherProgram());
    c.change(*this);
    // An empty key in the table stands for the right one, filled in here. Only the "no key" case,
    // picked out by its name, really passes an empty key; "another key" brings its own.
    std::string key = std::string(c.name) == "no key" ? "" : c.key.empty() ? signer.PublicKey() : c.key;
    ChildResult r = Update(key, c.revision);
    EXPECT_EQ(r.code, 7) << r.log;
    EXPECT_NE(r.log.find(std::string("self-update refused: ") + c.logged), std::string::npos) << r.log;
    EXPECT_TRUE(install.Unchanged());
    // The refused download stays where it was, neither moved nor deleted.
    EXPECT_TRUE(cvtest::Exists(install.data + "/patcher"));
    EXPECT_FALSE(cvtest::Exists(record_));
  }
  // A supplement the manifest does not list.
  Publish(PatcherProgram(), false);
  ChildResult r = Update(signer.PublicKey());
  EXPECT_EQ(r.code, 7) << r.log;
  EXPECT_NE(r.log.find("self-update refused: file not in the manifest [" + install.data + "/extra.dat]"), std::string::npos)
      << r.log;
  EXPECT_TRUE(install.Unchanged());
}

TEST_F(SelfUpdateTest, ASwapThatFailsMidwayIsUndone) {
  ASSERT_TRUE(servers.ok());
  Publish(PatcherProgram());
  // A non-empty folder where libtessel.so's old copy must go: the third swap cannot be made.
  cvtest::MakeDirs(install.bin + "/libtessel.so___/keep");
  // A file cannot be renamed onto a folder that is not empty, so this move fails on each try. By
  // then other files have been swapped, and those swaps must be taken back.
  ChildResult r = Update(signer.PublicKey());
  EXPECT_EQ(r.code, 7) << r.log;
  EXPECT_NE(r.log.find("ERROR: move#1 retry file:"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("ERROR: move#1 retry count:10 error code : "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("restoring the installed files"), std::string::npos) << r.log;
  for (const std::string& n : kPlaced) {
    EXPECT_EQ(install.Bin(n), "installed " + n) << n;
    // Undoing works in both directions: the old files return to bin and the new ones to
    // patch_data, so the download is whole again.
    EXPECT_EQ(cvtest::ReadText(install.data + "/" + n), files_[n]) << n;
  }
  // The supplement had no old version to bring back, so undoing its placement means that the name
  // is gone from bin.
  EXPECT_FALSE(cvtest::Exists(install.bin + "/extra.dat"));
  EXPECT_FALSE(cvtest::Exists(install.bin + "/libcvdiag.so___"));
  EXPECT_FALSE(cvtest::Exists(record_));
}

TEST_F(SelfUpdateTest, ARelaunchThatCannotStartEndsWith255) {
  ASSERT_TRUE(servers.ok());
  // Stamped but not a program this system can run: the swap is made, the start fails.
  std::string pe = cvtest::StampedPeFile(1000000);
  // The stamp of 1000000 is above the default revision 77, and the manifest is signed over these
  // bytes, so the checks pass and only the start can fail.
  Publish(pe);
  ChildResult r = Update(signer.PublicKey());
  EXPECT_EQ(r.code, 255) << r.log;
  EXPECT_NE(r.log.find("failed to start the updated patcher"), std::string::npos) << r.log;
  // A failed start does not undo the swap: the new file stays in place.
  EXPECT_EQ(install.Bin("patcher"), pe);
}

// ---- privilege and elevated restart ----

TEST(Elevation, WritableFoldersArePrivileged) {
  cvtest::TempDir dir;
  PatchApp app;
  CvCopyString(app.working_folder, sizeof(app.working_folder), dir.path().c_str());
  // A folder the process can write to is enough for full privilege here; the test does not need to
  // run as root.
  EXPECT_TRUE(app.CheckFullPrivilege());
}

TEST(ElevationChild, DISABLED_ReadOnlyInstall) {
  const char* dir = getenv("CV_TEST_RO_DIR");
  ASSERT_NE(dir, nullptr) << "only runs as the started copy";
  PatchApp app;
  CvCopyString(app.working_folder, sizeof(app.working_folder), dir);
  // Exit code 0 means not privileged. A failed assertion also makes the test program end with 1,
  // so a missing variable is not mistaken for the expected answer.
  _exit(app.CheckFullPrivilege() ? 1 : 0);
}

TEST(Elevation, AReadOnlyMountIsNotPrivileged) {
  std::string unshare = FindOnPath("unshare");
  // Creating a mount namespace needs rights that many containers and plain users lack, so it is
  // tried once with a harmless command before the test relies on it.
  if (unshare.empty() || system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
  cvtest::TempDir dir;
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  setenv("CV_TEST_RO_DIR", dir.path().c_str(), 1);
  // A private mount namespace: the bind mount made read-only there is seen by that child only.
  const char* argv[] = {unshare.c_str(), "-m", "--propagation", "private", "sh", "-c",
                        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" "
                        "--gtest_also_run_disabled_tests --gtest_filter=ElevationChild.DISABLED_ReadOnlyInstall",
                        "sh", dir.path().c_str(), exe, nullptr};
  // In the script "$1" is the folder and "$2" this program; the "sh" before them fills $0. The
  // bind mount is made first and turned read-only by a remount. The shell's exec replaces it with
  // the test program, whose exit code is then the one read below. Mode bits would not do instead,
  // as they do not hold root back.
  HANDLE child = CvStartProcess(unshare.c_str(), argv, nullptr);
  unsetenv("CV_TEST_RO_DIR");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(CvWaitForSyncObject(child, 60000), 0u);
  int code = -1;
  ASSERT_TRUE(CvGetExitCodeProcess(child, &code));
  CvCloseSyncObject(child);
  EXPECT_EQ(code, 0) << "the read-only install must not count as privileged";
}

TEST(Elevation, RestartGoesThroughPkexecWithTheFolders) {
  cvtest::TempDir docs;
  const char* display = getenv("DISPLAY");
  // Copied before the variable is overwritten, as setenv may invalidate the pointer from getenv.
  // An empty copy stands for "was not set", and the end of the test then removes the variable.
  std::string oldDisplay = display != nullptr ? display : "";
  setenv("CV_DOCUMENTS_DIR", docs.path().c_str(), 1);
  setenv("DISPLAY", ":77", 1);
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  {
    cvtest::RecordingPrograms programs({"pkexec"});
    ChildResult r = RunChild("DISABLED_RestartElevated", {});
    EXPECT_EQ(r.code, 0) << r.log;
    Names args = SplitList(programs.Record("pkexec"), '\n');
    // Guards the indexing below: the first argument and the last two are read by position.
    ASSERT_GE(args.size(), 3u);
    // pkexec gives the program it starts a minimal environment, so the display and the folders
    // have to travel as NAME=value arguments of env, ahead of the program's path.
    EXPECT_EQ(args[0], "env");
    EXPECT_EQ(args[args.size() - 2], exe) << "the patcher, with no launch arguments";
    EXPECT_EQ(args.back(), "--");
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_TRUE(has("DISPLAY=:77"));
    EXPECT_TRUE(has("CV_DOCUMENTS_DIR=" + docs.path()));
    char config[4096];
    // Resolved here, in the ordinary user's process. The elevated patcher runs as another user and
    // would otherwise find that user's folder.
    ASSERT_TRUE(CvGetFolder(CV_FOLDER_CONFIG, config, sizeof(config), false));
    EXPECT_TRUE(has(std::string("CV_CONFIG_DIR=") + config)) << "resolved, also when not overridden";
  }
  {
    cvtest::TempDir empty;
    std::string path = getenv("PATH");
    // With an empty folder as the whole PATH, pkexec cannot be found. The child itself still
    // starts, because RunChild uses its full path. PATH is put back before anything is checked.
    setenv("PATH", empty.path().c_str(), 1);
    ChildResult r = RunChild("DISABLED_RestartElevated", {});
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(r.code, 255) << r.log;
    EXPECT_NE(r.log.find("ERROR restart process with full privilege."), std::string::npos) << r.log;
  }
  unsetenv("CV_DOCUMENTS_DIR");
  if (oldDisplay.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", oldDisplay.c_str(), 1);
  }
}

// ---- moves that never leave a program file missing ----

// Starts program with one argument and CV_TEST_UPDATE_RECORD pointing into a folder of its own;
// returns what it recorded, or a text naming why it did not run.
std::string RunProgram(const std::string& program, const char* argument) {
  cvtest::TempDir dir;
  std::string record = dir / "args";
  setenv("CV_TEST_UPDATE_RECORD", record.c_str(), 1);
  const char* argv[] = {program.c_str(), argument, nullptr};
  HANDLE child = CvStartProcess(program.c_str(), argv, nullptr);
  unsetenv("CV_TEST_UPDATE_RECORD");
  if (child == nullptr) return "(not started)";
  int code = -1;
  // The exit code is asked for only if the wait ended in time. After a timeout code is still -1,
  // and the result reads "(exit -1)".
  bool ended = CvWaitForSyncObject(child, 60000) == 0u && CvGetExitCodeProcess(child, &code);
  CvCloseSyncObject(child);
  if (!ended || code != 0) return "(exit " + std::to_string(code) + ")";
  return cvtest::ReadText(record);
}

// Returns 0 when the file cannot be examined. Comparing inodes shows whether a name now belongs to
// another file even when the bytes are the same, which reading the contents cannot show.
ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ProgramFileMoves, ExtensionsOfTheRenewal) {
  struct Case {
    const char* path;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/opt/game/bin32/patcher", "___", "/opt/game/bin32/patcher.___"},
      {"/opt/game/bin32/patcher.exe", "_xe", "/opt/game/bin32/patcher._xe"},
      {"/opt/game.d/bin32/patcher", "_xe", "/opt/game.d/bin32/patcher._xe"},  // a dot in a folder is no extension
      {"patcher", "___", "patcher.___"},
  };
  // The text after the last dot of the file name is replaced, and a name without a dot gets one:
  // "patcher.exe" with "_xe" gives "patcher._xe", and so does "patcher".
  for (const Case& c : cases) EXPECT_EQ(WithExtension(c.path, c.ext), c.expected) << c.path;
  // What a renewal or a swap killed halfway leaves beside the program goes at the next start.
  for (const char* left : {"patcher.___", "patcher.___4242", "patcher___.___4242", "patcher._xe.___4242"})
    EXPECT_TRUE(IsUpdateLeftover(left)) << left;
}

TEST(ProgramFileMoves, ARenewalRestartsFromAFreshCopy) {
  cvtest::TempDir dir;
  const std::string program = dir / "patcher";
  const std::string bytes = cvtest::ReadText(CV_UPDATE_PATCHER);
  cvtest::WriteText(program, bytes);
  chmod(program.c_str(), 0755);
  // A leftover from before must not block the renewal: it is replaced by the file set aside this
  // time.
  cvtest::WriteText(dir / "patcher._xe", "the aside copy of an earlier renewal");
  const ino_t before = Inode(program);
  cvtest::TempDir recordDir;
  ChildResult r = RunChild("DISABLED_Renew", {{"CV_TEST_SU_ROOT", dir.path()},
                                               {"CV_TEST_UPDATE_RECORD", recordDir / "args"}});
  ASSERT_EQ(r.code, 0) << r.log;
  for (int i = 0; i < 1000 && !cvtest::Exists(recordDir / "args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cvtest::ReadText(recordDir / "args"), "renew\n");
  EXPECT_TRUE(cvtest::ReadText(program) == bytes) << "the program file changed";
  // Equal bytes under a new inode prove that the program was replaced by a copy and not left
  // alone; the old file is then expected under "patcher._xe".
  EXPECT_NE(Inode(program), before) << "the program file is a fresh copy";
  EXPECT_TRUE(cvtest::ReadText(dir / "patcher._xe") == bytes) << "the old file, in place of the earlier one";
  EXPECT_FALSE(cvtest::Exists(dir / "patcher.___"));
  struct stat st;
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ProgramFileMoves, ARenewalThatCannotKeepTheOldFileRestartsTheProgramAsItWas) {
  cvtest::TempDir dir;
  const std::string program = dir / "patcher";
  const std::string bytes = cvtest::ReadText(CV_UPDATE_PATCHER);
  cvtest::WriteText(program, bytes);
  chmod(program.c_str(), 0755);
  cvtest::MakeDirs(dir / "patcher._xe/keep");  // a folder in the way of the old file's name
  const ino_t before = Inode(program);
  cvtest::TempDir recordDir;
  ChildResult r = RunChild("DISABLED_Renew", {{"CV_TEST_SU_ROOT", dir.path()},
                                               {"CV_TEST_UPDATE_RECORD", recordDir / "args"}});
  // The renewal fails, yet the program is still restarted, so the child ends with 0 as after a
  // good one.
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("ERROR: renew#2 retry count:10 error code : "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("renew: cannot keep the old file aside; the program file stays as it was"), std::string::npos)
      << r.log;
  for (int i = 0; i < 1000 && !cvtest::Exists(recordDir / "args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cvtest::ReadText(recordDir / "args"), "renew\n");
  // The same inode shows that the original file never left its name, rather than being moved away
  // and copied back.
  EXPECT_EQ(Inode(program), before);
  EXPECT_TRUE(cvtest::ReadText(program) == bytes) << "the program file changed";
  EXPECT_FALSE(cvtest::Exists(dir / "patcher.___"));
}

TEST(ProgramFileMoves, ARenewalKilledAfterEachStepLeavesAProgramThatStarts) {
  const std::string bytes = cvtest::ReadText(CV_UPDATE_PATCHER);
  for (int stop : {RENEW_COPIED, RENEW_KEPT_ASIDE, RENEW_PLACED}) {
    SCOPED_TRACE("killed after step " + std::to_string(stop));
    cvtest::TempDir dir;
    const std::string program = dir / "patcher";
    cvtest::WriteText(program, bytes);
    chmod(program.c_str(), 0755);
    ChildResult r = RunChild("DISABLED_RenewKilled", {{"CV_TEST_SU_PROGRAM", program},
                                                       {"CV_TEST_SU_STOP_MOVE", std::to_string(stop)}});
    // Code 7 would mean that the renewal ran to its end and the kill never happened.
    EXPECT_NE(r.code, 7) << "the child was to be killed\n" << r.log;
    // Shows that the child got as far as the chosen step. Without this, a child that died earlier
    // would pass the checks below, since the program would be untouched.
    EXPECT_NE(r.log.find("NOTICE: Renew#" + std::to_string(stop)), std::string::npos) << r.log;
    EXPECT_TRUE(cvtest::ReadText(program) == bytes) << "the program file changed";
    // Starting the program also checks its execute permission, which comparing the bytes does not.
    EXPECT_EQ(RunProgram(program, "after"), "after\n");
    // The next start clears what the renewal left; the program stays.
    DeleteUpdateLeftoversIn(dir.path().c_str());
    EXPECT_FALSE(cvtest::Exists(dir / "patcher.___"));
    EXPECT_EQ(RunProgram(program, "cleared"), "cleared\n");
  }
}

// The new patcher is the stamped program with bytes appended, so the two can be told apart and both
// start.
TEST(ProgramFileMoves, ASwapKilledAfterEachMoveLeavesAProgramThatStarts) {
  const std::string installed = cvtest::ReadText(CV_UPDATE_PATCHER);
  // Bytes after the end of an executable are ignored when it is loaded, so this version still runs
  // while its contents differ.
  const std::string fresh = installed + std::string(4096, 'n');
  const Names names = {"libcvcommon.so", "patcher"};
  for (const std::string& stopName : names) {
    // Move 1 keeps the old file under its second name and move 2 puts the new one in place. With
    // two file names this makes four runs, each in an install of its own.
    for (int stopMove : {1, 2}) {
      SCOPED_TRACE(stopName + " killed after move " + std::to_string(stopMove));
      Install install;
      // Install writes a plain text as the patcher; it is replaced by a program that can run,
      // since the test starts whatever the kill leaves.
      cvtest::WriteText(install.bin + "/patcher", installed);
      chmod((install.bin + "/patcher").c_str(), 0755);
      cvtest::WriteText(install.data + "/patcher", fresh);
      cvtest::WriteText(install.data + "/libcvcommon.so", "new libcvcommon.so");
      ChildResult r = RunChild("DISABLED_SwapKilled", {{"CV_TEST_SU_ROOT", install.root.path()},
                                                        {"CV_TEST_SU_NAMES", Lines(names)},
                                                        {"CV_TEST_SU_STOP_NAME", stopName},
                                                        {"CV_TEST_SU_STOP_MOVE", std::to_string(stopMove)}});
      EXPECT_NE(r.code, 7) << "the child was to be killed\n" << r.log;
      const std::string program = install.bin + "/patcher";
      const std::string now = cvtest::ReadText(program);
      // The library comes first in names, so a kill at either of its moves finds the patcher
      // untouched. After the patcher's move 1 the installed program must still be under its name;
      // only after its move 2 is the new one there.
      const bool placed = stopName == "patcher" && stopMove == 2;
      EXPECT_TRUE(now == (placed ? fresh : installed)) << "the program file holds " << now.size() << " bytes";
      EXPECT_EQ(RunProgram(program, "after"), "after\n");
      // Every file the update touched is whole under its name.
      std::string common = install.Bin("libcvcommon.so");
      // Either version is accepted, as it depends on where the kill came. A missing or partly
      // written file matches neither text.
      EXPECT_TRUE(common == "installed libcvcommon.so" || common == "new libcvcommon.so") << common;
    }
  }
}

}  // namespace
