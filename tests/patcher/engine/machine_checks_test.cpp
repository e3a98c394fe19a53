// The machine checks of the patch run: the MAC text in network namespaces of known shape, the
// installed drivers read from a fake sysfs tree, the driver warning with driver.log, the system
// version's service-pack warning, and the firewall rule store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/path/paths.h"
#include "patcher/engine/engine_test_support.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/system_checks.h"
#include "platform/system/firewall_store.h"
#include "platform/system/installed_drivers.h"
#include "platform/system/machine.h"
#include "platform/system/message_box.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

// Checks the patcher's probes of the machine against surroundings that the tests build themselves.
// For the network, a parent test starts this same program again through RunInNetns, picks one
// disabled MachineChild test by name and searches the lines that child prints. Drivers are read
// through a WmiClient whose root is a temporary tree. The driver and service-pack fixtures share
// the one PatchApp from GetPatchApp and write its page texts before a check, then count message
// boxes and read the log. The firewall tests point CV_CONFIG_DIR at a temporary directory and seed
// or read the rule store there.
std::string SelfExe() {
  char exe[PATH_MAX];
  // readlink writes no closing zero, so one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  return exe;
}

// Runs the disabled child entry of this program inside a network namespace of its own, after the
// shell commands setup have shaped it; returns the child's standard output.
std::string RunInNetns(const std::string& entry, const std::string& setup, int* status) {
  cvtest::TempDir dir;
  std::string out = dir / "out.txt";
  // $0 is the program path passed behind the script, and exec replaces the shell, so the status
  // that comes back is the test program's own. The redirection belongs to that last command: if a
  // setup command fails, out.txt is not created. The file also holds gtest's own output, so
  // callers search it instead of comparing it whole.
  std::string script = setup + " && exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=MachineChild." + entry +
                       " > " + out;
  pid_t pid = fork();
  if (pid == 0) {
    // -r maps the user to root in a new user namespace, which lets ip shape the network without
    // real root rights; -n gives the empty network. If unshare cannot be run, _exit leaves at once
    // with 121, without the exit handlers inherited from the parent.
    execlp("unshare", "unshare", "-rn", "sh", "-c", script.c_str(), SelfExe().c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return cvtest::ReadText(out);
}

// Unprivileged namespaces may be switched off and ip may be absent, so both are tried out and the
// callers skip instead of failing.
bool NetnsUsable() {
  return system("unshare -rn true >/dev/null 2>&1") == 0 && system("command -v ip >/dev/null 2>&1") == 0;
}

const char kVethSetup[] =
    "ip link add v0 type veth peer name v1 && ip link set v0 address 02:1a:2b:3c:4d:5e && "
    "ip addr add 10.9.0.2/24 dev v0 && ip link set v0 up && ip link set v1 up && "
    "ip route add default via 10.9.0.1 dev v0";

}  // namespace

// ---- children, run inside their own network namespace ----

TEST(MachineChild, DISABLED_MacText) {
  cvtest::LogRecorder log;
  char text[32] = "unchanged";
  bool found = GetMacAddressText(text, sizeof text);
  printf("found=%d text=%s ip-logged=%d\n", found ? 1 : 0, text, log.Contains("IP #1: 10.9.0.2") ? 1 : 0);
}

TEST(MachineChild, DISABLED_ServiceQueryWithoutMac) {
  cvtest::LogRecorder log;
  PatchClient client;
  ASSERT_TRUE(client.Open());
  // Nothing listens in the new namespace and the query's result is not looked at; what counts is
  // that the warning is logged on the way.
  client.SetBaseUrl("http://127.0.0.1:9/");
  ServiceInfo info;
  client.QueryServices(&info);
  printf("warned=%d\n", log.Contains("Failed to acquire mac!") ? 1 : 0);
}

// The largest hardware address and the adapters of a few addresses, one line each.
TEST(MachineChild, DISABLED_Adapters) {
  auto macText = [](const uint8_t* mac, int length) {
    std::string text;
    char part[4];
    for (int i = 0; i < length; ++i) {
      snprintf(part, sizeof part, i == 0 ? "%02X" : "-%02X", mac[i]);
      text += part;
    }
    return text;
  };
  // An Ethernet address has six bytes but the buffer has eight: the 0xEE filling shows whether the
  // last two were written, and whether a failed call left everything alone.
  uint8_t largest[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  bool found = GetLargestAdapterMac(largest);
  printf("largest=%d %s\n", found ? 1 : 0, macText(largest, 8).c_str());
  for (const char* address : {"10.9.0.5", "10.9.0.6", "10.9.0.7", "127.0.0.1", "10.9.0.99"}) {
    // inet_addr gives network byte order, and the list call takes host order.
    uint32_t ip = ntohl(inet_addr(address));
    std::string line = std::string("list ") + address + "=";
    for (const CvNetworkAdapter& a : ListAdaptersOfAddress(ip)) {
      // if_nametoindex gives 0 for an unknown name, so an index of 0 is ruled out before the
      // comparison. The blank after an adapter is part of the expected lines.
      line += a.name + "/" + macText(a.mac, a.mac_length) + "/" +
              (a.index != 0 && a.index == if_nametoindex(a.name.c_str()) ? "index" : "no-index") + " ";
    }
    printf("%s\n", line.c_str());
  }
}

TEST(MachineIdentity, MacTextOfTheDefaultRouteAdapter) {
  if (!NetnsUsable()) GTEST_SKIP() << "no network namespaces here";
  int status = 0;
  std::string out = RunInNetns("DISABLED_MacText", kVethSetup, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("found=1 text=02-1A-2B-3C-4D-5E ip-logged=1"), std::string::npos) << out;
}

TEST(MachineIdentity, LoopbackOnlyLeavesTheTextAndWarnsTheQuery) {
  if (!NetnsUsable()) GTEST_SKIP() << "no network namespaces here";
  int status = 0;
  std::string out = RunInNetns("DISABLED_MacText", "ip link set lo up", &status);
  // Here a false result leaves the buffer as it was. RunInNetns makes a new namespace on each
  // call, so the loopback is brought up again for the second child.
  EXPECT_NE(out.find("found=0 text=unchanged"), std::string::npos) << out;
  out = RunInNetns("DISABLED_ServiceQueryWithoutMac", "ip link set lo up", &status);
  EXPECT_NE(out.find("warned=1"), std::string::npos) << out;
}

// Two veth pairs: the largest address is the one whose first byte is largest (0A-...), not the one
// that is largest read as a number from its last byte; 10.9.0.5 is bound to two adapters,
// 10.9.0.7 to v0 under a label of its own.
TEST(MachineIdentity, LargestMacAndTheAdaptersOfAnAddress) {
  if (!NetnsUsable()) GTEST_SKIP() << "no network namespaces here";
  int status = 0;
  std::string out = RunInNetns(
      "DISABLED_Adapters",
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip link add w0 type veth peer name w1 && "
      "ip link set v0 address 02:1a:2b:3c:4d:5e && ip link set v1 address 02:1a:2b:3c:4d:5f && "
      "ip link set w0 address 0a:00:00:00:00:01 && ip link set w1 address 02:ff:00:00:00:00 && "
      "ip addr add 10.9.0.5/24 dev v0 && ip addr add 10.9.0.5/24 dev w0 && ip addr add 10.9.0.6/24 dev v1 && "
      "ip addr add 10.9.0.7/24 dev v0 label v0:1",
      &status);
  EXPECT_EQ(status, 0) << out;
  // The last two zero bytes pad the six-byte address to eight. Read from the last byte, v1 with 5F
  // would win; w1 has FF in its second byte, but 0A against 02 in the first already decides for
  // w0.
  EXPECT_NE(out.find("largest=1 0A-00-00-00-00-01-00-00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("list 10.9.0.5=v0/02-1A-2B-3C-4D-5E/index w0/0A-00-00-00-00-01/index \n"), std::string::npos) << out;
  EXPECT_NE(out.find("list 10.9.0.6=v1/02-1A-2B-3C-4D-5F/index \n"), std::string::npos) << out;
  EXPECT_NE(out.find("list 10.9.0.7=v0/02-1A-2B-3C-4D-5E/index \n"), std::string::npos) << out;
  // The loopback has an all-zero address and is still listed here; it is left out only of the
  // search for the largest address.
  EXPECT_NE(out.find("list 127.0.0.1=lo/00-00-00-00-00-00/index \n"), std::string::npos) << out;
  EXPECT_NE(out.find("list 10.9.0.99=\n"), std::string::npos) << out;
}

TEST(MachineIdentity, OnlyLoopbackHasNoLargestMac) {
  if (!NetnsUsable()) GTEST_SKIP() << "no network namespaces here";
  int status = 0;
  std::string out = RunInNetns("DISABLED_Adapters", "ip link set lo up", &status);
  EXPECT_NE(out.find("largest=0 EE-EE-EE-EE-EE-EE-EE-EE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("list 10.9.0.5=\n"), std::string::npos) << out;
}

// A default route through an adapter that is no Ethernet (a tunnel) names no adapter: zeros.
TEST(MachineIdentity, NonEthernetAdapterGivesZeros) {
  if (!NetnsUsable()) GTEST_SKIP() << "no network namespaces here";
  int status = 0;
  std::string out = RunInNetns("DISABLED_MacText",
                               "ip link set lo up && ip tuntap add t0 mode tun && ip addr add 10.9.0.2/24 dev t0 && "
                               "ip link set t0 up && ip route add default dev t0",
                               &status);
  // The output is empty when a setup command failed, so a host without tun devices skips here.
  if (out.empty()) GTEST_SKIP() << "no tun device here";
  // Unlike the loopback-only case the text is overwritten, so a false result does not mean that
  // the buffer is untouched.
  EXPECT_NE(out.find("found=0 text=00-00-00-00-00-00"), std::string::npos) << out;
}

// ---- installed drivers from a fake tree ----

namespace {

// A relative target is resolved from the directory of the link, not from the root of the tree:
// from sys/class/drm/card0 three steps up lead to sys. symlink fails on an existing name, so a
// link can be made once per tree.
void Link(const std::string& target, const std::string& link) {
  cvtest::MakeDirs(link.substr(0, link.rfind('/')));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// card0 on i915 with a module version, card1 on amdgpu without one (kernel release), a connector
// entry that is no card, and eth0 on e1000e as the default route.
void BuildTree(const cvtest::TempDir& root) {
  std::string r = root.path();
  cvtest::MakeDirs(r + "/sys/devices/pci0/0000:00:02.0");
  cvtest::WriteText(r + "/sys/devices/pci0/0000:00:02.0/vendor", "0x8086\n");
  cvtest::WriteText(r + "/sys/devices/pci0/0000:00:02.0/device", "0x3E92\n");
  // No drivers directory is created in the tree, so this link points at nothing; the name i915 has
  // to come from the link text itself.
  Link("../../bus/pci/drivers/i915", r + "/sys/devices/pci0/0000:00:02.0/driver");
  Link("../../../devices/pci0/0000:00:02.0", r + "/sys/class/drm/card0/device");
  cvtest::MakeDirs(r + "/sys/devices/pci0/0000:03:00.0");
  cvtest::WriteText(r + "/sys/devices/pci0/0000:03:00.0/vendor", "0x1002\n");
  cvtest::WriteText(r + "/sys/devices/pci0/0000:03:00.0/device", "0x73bf\n");
  Link("../../bus/pci/drivers/amdgpu", r + "/sys/devices/pci0/0000:03:00.0/driver");
  Link("../../../devices/pci0/0000:03:00.0", r + "/sys/class/drm/card1/device");
  // It leads to the same device as card0, so counting it would list i915 twice.
  Link("../../../devices/pci0/0000:00:02.0", r + "/sys/class/drm/card0-HDMI-A-1/device");
  cvtest::MakeDirs(r + "/sys/module/i915");
  cvtest::WriteText(r + "/sys/module/i915/version", "9.17.10.3517\n");
  cvtest::MakeDirs(r + "/proc/sys/kernel");
  // There is no version file for amdgpu, so the release stands in for it: 6.1.0-18-amd64 becomes
  // 6.1.0.0.
  cvtest::WriteText(r + "/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  cvtest::MakeDirs(r + "/sys/devices/pci0/0000:00:1f.6");
  Link("../../bus/pci/drivers/e1000e", r + "/sys/devices/pci0/0000:00:1f.6/driver");
  Link("../../../devices/pci0/0000:00:1f.6", r + "/sys/class/net/eth0/device");
  cvtest::MakeDirs(r + "/sys/module/e1000e");
  cvtest::WriteText(r + "/sys/module/e1000e/version", "3.2.6-k\n");
  cvtest::MakeDirs(r + "/proc/net");
  // The default route is the second row, with destination and mask zero. The first row covers only
  // the local network, as its mask 00FFFFFF shows.
  cvtest::WriteText(r + "/proc/net/route",
                    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                    "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                    "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
}

}  // namespace

TEST(InstalledDrivers, VideoAndNetworkFromTheTree) {
  cvtest::TempDir root;
  BuildTree(root);
  WmiClient wmi(root.path().c_str());
  DriverInfoList video, network;
  ASSERT_TRUE(wmi.GetVideoDrivers(&video));
  ASSERT_EQ(video.size(), 2u);
  EXPECT_STREQ(video[0].name.c_str(), "i915 8086:3e92");
  EXPECT_EQ(video[0].kind, 0);
  EXPECT_EQ(std::vector<int>(video[0].version, video[0].version + 4), (std::vector<int>{9, 17, 10, 3517}));
  EXPECT_STREQ(video[1].name.c_str(), "amdgpu 1002:73bf");
  EXPECT_EQ(std::vector<int>(video[1].version, video[1].version + 4), (std::vector<int>{6, 1, 0, 0}));
  ASSERT_TRUE(wmi.GetNetworkDrivers(&network));
  ASSERT_EQ(network.size(), 1u);
  EXPECT_STREQ(network[0].name.c_str(), "e1000e");
  EXPECT_EQ(network[0].kind, 1);
  // 3.2.6-k has three numbers; the suffix is dropped and the fourth part is 0.
  EXPECT_EQ(std::vector<int>(network[0].version, network[0].version + 4), (std::vector<int>{3, 2, 6, 0}));
}

TEST(InstalledDrivers, AReleasedOrUnconnectedClientReadsNothing) {
  cvtest::TempDir root;
  BuildTree(root);
  WmiClient wmi(root.path().c_str());
  ASSERT_TRUE(wmi.connected());
  DriverInfoList video, network;
  // The list is filled before the release, so the later count of 2 shows that a failed call
  // neither adds to it nor clears it.
  ASSERT_TRUE(wmi.GetVideoDrivers(&video));
  wmi.Release();
  EXPECT_FALSE(wmi.connected());
  EXPECT_FALSE(wmi.GetVideoDrivers(&video));
  EXPECT_FALSE(wmi.GetNetworkDrivers(&network));
  EXPECT_EQ(video.size(), 2u) << "nothing more was added";
  EXPECT_TRUE(network.empty());
  wmi.Release();  // a second release changes nothing
  EXPECT_FALSE(wmi.connected());

  // A root without the device tables: never connected, logged.
  cvtest::LogRecorder log;
  cvtest::TempDir empty;
  WmiClient none(empty.path().c_str());
  EXPECT_FALSE(none.connected());
  EXPECT_TRUE(log.Contains("Could not connect. Error code = ")) << log.All();
  EXPECT_FALSE(none.GetVideoDrivers(&video));
  EXPECT_FALSE(none.GetNetworkDrivers(&network));
}

TEST(InstalledDrivers, NoDefaultRouteNoNetworkDriver) {
  cvtest::TempDir root;
  BuildTree(root);
  // eth0 and its driver are still in the tree, so the missing default route alone makes the call
  // fail.
  cvtest::WriteText(root / "proc/net/route", "Iface\tDestination\n");
  WmiClient wmi(root.path().c_str());
  DriverInfoList network;
  EXPECT_FALSE(wmi.GetNetworkDrivers(&network));
  EXPECT_TRUE(network.empty());
}

// ---- the driver warning ----

namespace {

DriverInfo Driver(const char* name, int a, int b, int c, int d, int kind = 0) {
  DriverInfo info;
  info.name = name;
  info.kind = kind;
  info.version[0] = a;
  info.version[1] = b;
  info.version[2] = c;
  info.version[3] = d;
  return info;
}

class DriverWarning : public ::testing::Test {
 protected:
  void SetUp() override {
    CvSetSaveGameDir(save_.path().c_str());
    app_ = GetPatchApp();
    // The doubled percent signs come out of snprintf as single ones, so the stored text is "old %s
    // driver (%s)", which CheckDrivers fills with the driver's name and its kind.
    snprintf(app_->messages[MSG_CAUTIOUS_DRIVER], PatchApp::kMessageSize, "old %%s driver (%%s)");
    snprintf(app_->messages[MSG_DRIVER_VIDEO], PatchApp::kMessageSize, "Video");
    snprintf(app_->messages[MSG_DRIVER_NETWORK], PatchApp::kMessageSize, "Network");
    snprintf(app_->messages[MSG_DRIVER_HELP], PatchApp::kMessageSize, "https://support.example.test/drivers");
  }
  void TearDown() override { CvSetMessageBoxAnswers(nullptr); }

  cvtest::TempDir save_;
  PatchApp* app_ = nullptr;
};

}  // namespace

TEST_F(DriverWarning, IgfxWarnsOnceThenRemembers) {
  cvtest::RecordingPrograms programs({"xdg-open"});
  DriverInfoList server = {Driver("igfx", 9, 17, 10, 4229)};
  DriverInfoList local = {Driver("Intel(R) HD Graphics igfx", 9, 17, 10, 3517)};
  CvSetMessageBoxAnswers("yes");
  cvtest::LogRecorder log;
  int boxes = CvMessageBoxCount();
  // "igfx" is found inside the longer local name and 3517 is below 4229, so the box comes up, and
  // the answer yes opens the help page. driver.log then keeps the recommended version, not the
  // installed one.
  app_->CheckDrivers(server, local);
  EXPECT_EQ(CvMessageBoxCount(), boxes + 1);
  EXPECT_TRUE(log.Contains("old Intel(R) HD Graphics igfx driver (Video)")) << "box text";
  EXPECT_EQ(programs.Record("xdg-open"), "https://support.example.test/drivers\n--\n");
  EXPECT_EQ(cvtest::ReadText(save_ / "driver.log"), "igfx;9.17.10.4229\n");

  // The next start, with the same recommendation: silent, and driver.log written again.
  app_->CheckDrivers(server, local);
  EXPECT_EQ(CvMessageBoxCount(), boxes + 1);
  EXPECT_EQ(cvtest::ReadText(save_ / "driver.log"), "igfx;9.17.10.4229\n");
}

TEST_F(DriverWarning, VersionComparisonTable) {
  struct Row {
    DriverInfo server, local;
    bool warns;
  } rows[] = {
      {Driver("igfx", 9, 17, 10, 1), Driver("igfx", 9, 18, 1, 1), false},  // newer in the second part
      {Driver("igfx", 9, 17, 10, 1), Driver("igfx", 9, 17, 10, 1), false},  // equal
      {Driver("igfx", 9, 17, 10, 2), Driver("igfx", 9, 17, 10, 1), true},
      {Driver("igfx", 10, 0, 0, 0), Driver("other igfx card", 9, 99, 99, 99), true},
      {Driver("nvlddmkm", 30, 0, 0, 0), Driver("igfx", 1, 0, 0, 0), false},  // other driver
      {Driver("", 99, 0, 0, 0), Driver("igfx", 1, 0, 0, 0), false},  // an empty name matches nothing
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DriverNeedsWarning(r.server, r.local), r.warns) << r.server.name.c_str() << " vs " << r.local.name.c_str();
  }
}

TEST_F(DriverWarning, EmptyServiceNameShowsNoBox) {
  CvSetMessageBoxAnswers("no");
  int boxes = CvMessageBoxCount();
  app_->CheckDrivers({Driver("", 99, 0, 0, 0)}, {Driver("igfx", 1, 0, 0, 0), Driver("e1000e", 1, 0, 0, 0, 1)});
  EXPECT_EQ(CvMessageBoxCount(), boxes);
}

TEST_F(DriverWarning, HelpAddressThatIsNoWebAddressIsNotOpened) {
  cvtest::RecordingPrograms programs({"xdg-open"});
  snprintf(app_->messages[MSG_DRIVER_HELP], PatchApp::kMessageSize, "file:///etc/passwd");
  CvSetMessageBoxAnswers("yes");
  int boxes = CvMessageBoxCount();
  app_->CheckDrivers({Driver("e1000e", 4, 0, 0, 0)}, {Driver("e1000e", 3, 2, 6, 0, 1)});
  EXPECT_EQ(CvMessageBoxCount(), boxes + 1);
  EXPECT_EQ(programs.Record("xdg-open", false), "");
}

// A page format with conversions other than %s is shown as it stands.
TEST_F(DriverWarning, PageFormatWithOtherConversionsIsShownAsText) {
  // The stored format asks for three values, one more than the name and the kind, and filling %d
  // from a string would be undefined behaviour.
  snprintf(app_->messages[MSG_CAUTIOUS_DRIVER], PatchApp::kMessageSize, "driver %%s %%d %%s");
  CvSetMessageBoxAnswers("no");
  cvtest::LogRecorder log;
  app_->CheckDrivers({Driver("e1000e", 4, 0, 0, 0)}, {Driver("e1000e", 3, 2, 6, 0, 1)});
  EXPECT_TRUE(log.Contains("driver %s %d %s"));
}

TEST(DriverLog, WordsWithShortVersions) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "driver.log", "igfx;9.17\nnvlddmkm;27.21.14.5671\n\nalone\n");
  DriverInfoList list = ReadDriverLog((dir / "driver.log").c_str());
  // The blank line adds no entry, but a word without a semicolon does. Missing version parts are
  // 0, so 9.17 reads as 9.17.0.0.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::vector<int>(list[0].version, list[0].version + 4), (std::vector<int>{9, 17, 0, 0}));
  EXPECT_STREQ(list[1].name.c_str(), "nvlddmkm");
  EXPECT_EQ(list[1].version[3], 5671);
  EXPECT_STREQ(list[2].name.c_str(), "alone");
  EXPECT_TRUE(ReadDriverLog((dir / "missing.log").c_str()).empty());
}

// ---- the system version's service-pack warning ----

namespace {

// The app is shared with other tests, so SetUp keeps a copy of the page text and TearDown puts it
// back.
class ServicePackWarning : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = GetPatchApp();
    memcpy(saved_, app_->messages[MSG_SERVICE_PACK_WARNING], sizeof saved_);
    // No scripted answers: each box gets its default button, so "-> 1" tells an OK box.
    CvSetMessageBoxAnswers(nullptr);
  }
  void TearDown() override { memcpy(app_->messages[MSG_SERVICE_PACK_WARNING], saved_, sizeof saved_); }
  void SetMessage(const char* text) {
    // The text goes through "%s", so its own placeholders are stored and not filled in here.
    snprintf(app_->messages[MSG_SERVICE_PACK_WARNING], PatchApp::kMessageSize, "%s", text);
  }

  PatchApp* app_ = nullptr;
  char saved_[PatchApp::kMessageSize];
};

}  // namespace

TEST_F(ServicePackWarning, TheTableWarnsOnlyTheThreeSystemsWithoutTheirServicePack) {
  SetMessage("%s needs service pack %d");
  constexpr CvSystemFamily kWindows = CvSystemFamily::kWindowsNt, kLinux = CvSystemFamily::kLinux;
  // The box names the service pack that is needed, not the one installed: 6.0 with pack 0 or 1
  // asks for 2. Major and minor both have to match, so 5.2 and 6.2 warn about nothing even with
  // pack 0.
  struct Row {
    CvSystemVersion version;
    const char* box;  // null: no warning
  } rows[] = {
      {{kWindows, 6, 1, 0}, "Windows 7 needs service pack 1"},
      {{kWindows, 6, 1, 1}, nullptr},
      {{kWindows, 6, 1, 2}, nullptr},
      {{kWindows, 6, 0, 0}, "Windows Vista needs service pack 2"},
      {{kWindows, 6, 0, 1}, "Windows Vista needs service pack 2"},
      {{kWindows, 6, 0, 2}, nullptr},
      {{kWindows, 5, 1, 0}, "Windows XP needs service pack 3"},
      {{kWindows, 5, 1, 2}, "Windows XP needs service pack 3"},
      {{kWindows, 5, 1, 3}, nullptr},
      {{kWindows, 5, 0, 0}, nullptr},  // the systems around the table's rows
      {{kWindows, 5, 2, 0}, nullptr},
      {{kWindows, 6, 2, 0}, nullptr},
      {{kWindows, 10, 0, 0}, nullptr},
      {{kWindows, 1, 6, 0}, nullptr},  // minor and major the other way round
      {{kWindows, 6, 1, 0}, "Windows 7 needs service pack 1"},  // a second run warns again
      // Linux kernels whose numbers are those of a row (Debian 12's own kernel is 6.1).
      {{kLinux, 6, 1, 0}, nullptr},
      {{kLinux, 6, 0, 0}, nullptr},
      {{kLinux, 5, 1, 0}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.version.family == kLinux ? "Linux " : "Windows ") + std::to_string(r.version.major) +
                 "." + std::to_string(r.version.minor) + " sp" + std::to_string(r.version.service_pack));
    cvtest::LogRecorder log;
    int boxes = CvMessageBoxCount();
    EXPECT_EQ(app_->CheckOsVersion(r.version), r.box != nullptr);
    EXPECT_EQ(CvMessageBoxCount(), boxes + (r.box != nullptr ? 1 : 0));
    const std::string line = "check os: major(" + std::to_string(r.version.major) + ") minor(" +
                             std::to_string(r.version.minor) + ") service(" + std::to_string(r.version.service_pack) +
                             ")";
    EXPECT_EQ(log.ContainsAt(K7LOG_ALWAYS, line), r.box != nullptr) << log.All();
    if (r.box != nullptr) {
      EXPECT_TRUE(log.Contains(std::string("MessageBox [Warning] ") + r.box + " -> 1")) << log.All();
    } else {
      EXPECT_FALSE(log.Contains("check os:")) << log.All();
    }
    // The table behind the warning names the same system and service pack.
    const ServicePackNeed* need = FindServicePackNeed(r.version);
    // Stopping here on a mismatch keeps the lines below from comparing a string with a null r.box.
    ASSERT_EQ(need != nullptr, r.box != nullptr);
    if (need != nullptr) {
      EXPECT_EQ(std::string(need->system_name) + " needs service pack " + std::to_string(need->service_pack), r.box);
    }
  }
}

// The page's text for slot 9 is the format; one that asks for anything but the name and then the
// number is shown as it stands.
TEST_F(ServicePackWarning, WindowsXpServicePack2WithEachPageText) {
  // Version 5.1 with pack 2 supplies "Windows XP" and 3. A text may use both, the name alone or
  // neither, and %% becomes one percent sign. A text that would print the name through %d, or that
  // asks for a third value, is shown unfilled.
  struct Case {
    const char* message;
    const char* box;
  } cases[] = {
      {"need windows service pack.", "need windows service pack."},  // the built-in text
      {"%s: install service pack %d", "Windows XP: install service pack 3"},
      {"%s only", "Windows XP only"},
      {"100%% %s, sp%d%%", "100% Windows XP, sp3%"},
      {"sp%d for %s", "sp%d for %s"},  // the other order
      {"%s %d %s", "%s %d %s"},        // more than it is given
      {"%s %x", "%s %x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SetMessage(c.message);
    cvtest::LogRecorder log;
    EXPECT_TRUE(app_->CheckOsVersion({CvSystemFamily::kWindowsNt, 5, 1, 2}));
    EXPECT_TRUE(log.ContainsAt(K7LOG_ALWAYS, "check os: major(5) minor(1) service(2)")) << log.All();
    EXPECT_TRUE(log.Contains(std::string("MessageBox [Warning] ") + c.box + " -> 1")) << log.All();
  }
}

// The running system: a Linux kernel's release numbers with service pack 0, logged; no row is for it.
TEST_F(ServicePackWarning, TheRunningSystemIsLoggedAndWarnsAboutNothing) {
  int major = -1, minor = -1;
  std::string release = cvtest::ReadText("/proc/sys/kernel/osrelease");
  ASSERT_EQ(sscanf(release.c_str(), "%d.%d", &major, &minor), 2) << release;
  // The fields start with values the call has to replace, so one it left unwritten would fail the
  // checks below.
  CvSystemVersion read{CvSystemFamily::kWindowsNt, -1, -1, -1};
  ASSERT_TRUE(CvGetSystemVersion(&read));
  EXPECT_EQ(read.family, CvSystemFamily::kLinux);
  EXPECT_EQ(read.major, major);
  EXPECT_EQ(read.minor, minor);
  EXPECT_EQ(read.service_pack, 0);

  SetMessage("%s needs service pack %d");
  cvtest::LogRecorder log;
  int boxes = CvMessageBoxCount();
  app_->CheckOsVersion();
  EXPECT_EQ(CvMessageBoxCount(), boxes);
  EXPECT_TRUE(log.Contains("system version Linux " + std::to_string(major) + "." + std::to_string(minor) +
                           ", service pack 0"))
      << log.All();
  EXPECT_FALSE(log.Contains("check os:")) << log.All();
}

// ---- the firewall rule ----

namespace {

class FirewallRule : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CV_CONFIG_DIR", config_.path().c_str(), 1);
    // AddRule looks for rules with this path, so it is fixed here instead of depending on where
    // the test program lies.
    Firewall::SetExecutablePathForTest("/opt/game/bin32/patcher");
  }
  void TearDown() override {
    Firewall::SetExecutablePathForTest(nullptr);
    unsetenv("CV_CONFIG_DIR");
  }
  std::vector<CvFirewallRule> Rules() {
    CvFirewallContents contents;
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_EQ(CvFirewallRead(&contents), CV_FIREWALL_OK);
    return contents.rules;
  }
  void Seed(const std::vector<CvFirewallRule>& rules) {
    ASSERT_EQ(CvFirewallChange([&](CvFirewallContents& c) {
                c.rules = rules;
                return true;
              }),
              CV_FIREWALL_OK);
  }
  static CvFirewallRule Rule(const char* app, bool enabled) {
    CvFirewallRule r;
    // This is the name AddRule gives its own rule, so in the table the path and the enabled state
    // decide whether a rule matches.
    r.name = "Lumenfield";
    r.application = app;
    r.enabled = enabled;
    return r;
  }

  cvtest::TempDir config_;
};

}  // namespace

TEST_F(FirewallRule, FirstRunAddsOneLaterRunsNothing) {
  Firewall::AddRule();
  std::vector<CvFirewallRule> rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Lumenfield");
  EXPECT_EQ(rules[0].application, "/opt/game/bin32/patcher");
  EXPECT_EQ(rules[0].direction, 1);
  EXPECT_EQ(rules[0].action, 1);
  EXPECT_EQ(rules[0].protocol, 256);
  EXPECT_EQ(rules[0].profiles, 7);
  EXPECT_TRUE(rules[0].enabled);
  EXPECT_EQ(rules[0].edge_traversal, 2);
  Firewall::AddRule();
  Firewall::AddRule();
  EXPECT_EQ(Rules().size(), 1u);
}

TEST_F(FirewallRule, ExistingRulesTable) {
  struct Row {
    const char* what;
    std::vector<CvFirewallRule> before;
    size_t after;
  } rows[] = {
      {"another path makes a second rule", {Rule("/old/place/patcher", true)}, 2},
      {"a disabled rule stays and an enabled one is added", {Rule("/opt/game/bin32/patcher", false)}, 2},
      // Once two share the name, the enabled one with the path is found behind the other.
      {"the matching rule behind another of the name", {Rule("/old/place/patcher", true), Rule("/opt/game/bin32/patcher", true)}, 2},
      {"path compared exactly", {Rule("/opt/game/BIN32/patcher", true)}, 2},
  };
  for (const Row& r : rows) {
    Seed(r.before);
    // The first call adds what is missing and the second must find it behind the earlier rule. One
    // rule that does not match therefore ends in 2 rules, not 3.
    Firewall::AddRule();
    Firewall::AddRule();
    std::vector<CvFirewallRule> rules = Rules();
    EXPECT_EQ(rules.size(), r.after) << r.what;
    for (size_t i = 0; i < r.before.size() && i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].application, r.before[i].application) << r.what;
      EXPECT_EQ(rules[i].enabled, r.before[i].enabled) << r.what;
    }
  }
}

TEST_F(FirewallRule, TwoProcessesAddingAtOnceKeepBoth) {
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child has a path of its own, so no rule makes another superfluous, and a write that
      // lost a neighbour's rule would leave fewer than six.
      std::string path = "/opt/game" + std::to_string(i) + "/patcher";
      Firewall::SetExecutablePathForTest(path.c_str());
      Firewall::AddRule();
      // _exit skips destructors and the fixture's cleanup; a child that ran them would delete the
      // directory the others still write to.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  EXPECT_EQ(Rules().size(), 6u);
}

TEST_F(FirewallRule, UnreadableStoreIsLeftAsItIs) {
  const std::string store = config_ / "firewall.cfg";
  const std::string broken = "rule (name, application\n";
  cvtest::WriteText(store, broken);
  CvFirewallContents probe;
  // This makes sure the text really is unreadable; were it accepted, the checks below would prove
  // nothing.
  ASSERT_EQ(CvFirewallRead(&probe), CV_FIREWALL_UNREADABLE);
  cvtest::LogRecorder log;
  Firewall::AddRule();
  EXPECT_EQ(cvtest::ReadText(store), broken);
  EXPECT_TRUE(log.Contains("cannot be read"));
}
