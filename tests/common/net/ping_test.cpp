// Pings to 127.0.0.1 inside a network namespace of their own (only loopback, raised by the test), once
// over a ping socket and once over a raw socket. The work runs in a started copy of this program that
// moves itself into the namespace; where the system does not allow that, the test is skipped with the
// reason.
#include "common/net/ping.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/file/file_utils.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "support/test_files.h"

namespace {

constexpr int kSkipped = 77;
constexpr unsigned kLoopback = 0x7F000001;

bool WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

[[noreturn]] void Skip(const std::string& why) {
  const char* note = getenv("CV_TEST_PING_NOTE");
  if (note != nullptr) cvtest::WriteText(note, why);
  _exit(kSkipped);
}

// Into a fresh network namespace (through a user namespace when not privileged), loopback up.
void EnterNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) Skip(std::string("no network namespace: ") + strerror(errno));
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      Skip(std::string("no user mapping: ") + strerror(errno));
    }
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Skip(std::string("no loopback: ") + strerror(errno));
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Skip(std::string("cannot raise loopback: ") + strerror(errno));
  close(s);
}

int OpenDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count;
}

// One's complement sum of the 16-bit words, written here without the code under test.
unsigned OnesComplementSum(const unsigned char* bytes, int length) {
  unsigned sum = 0;
  for (int i = 0; i < length; i += 2) sum += static_cast<unsigned>(bytes[i] | bytes[i + 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

TEST(PingChild, DISABLED_InNamespace) {
  const char* kind = getenv("CV_TEST_PING_KIND");
  ASSERT_NE(kind, nullptr) << "only runs as the started copy";
  bool wantPingSocket = std::strcmp(kind, "socket") == 0;
  EnterNamespace();
  // A new namespace starts with ping sockets off ("1 0"); the ping-socket run allows its own group.
  if (wantPingSocket) {
    std::string group = std::to_string(getgid());
    if (!WriteFile("/proc/sys/net/ipv4/ping_group_range", group + " " + group)) {
      Skip(std::string("cannot set ping_group_range: ") + strerror(errno));
    }
  }

  CvPing ping(kLoopback, 500, 2, 0);
  if (ping.Socket() < 0) Skip(std::string("no ") + kind + " socket opens here");
  ASSERT_EQ(ping.UsesPingSocket(), wantPingSocket);
  if (!wantPingSocket) {
    EXPECT_EQ(ping.Identifier(), static_cast<unsigned short>(getpid()));
  }

  const unsigned char* request = ping.RequestPacket();
  EXPECT_EQ(request[0], 8);
  EXPECT_EQ(request[1], 0);
  EXPECT_EQ(OnesComplementSum(request, CvPing::kRequestSize), 0xFFFFu);
  for (int i = 12; i < CvPing::kRequestSize; ++i) EXPECT_EQ(request[i], 0);

  int average = ping.Ping();
  EXPECT_GE(average, 0) << "loopback answers";
  EXPECT_LT(average, 500);
  // Again: the sequence moved on, replies still match.
  EXPECT_GE(ping.Ping(), 0);

  // Setting the address again gives the old socket back before opening a new one.
  int before = OpenDescriptors();
  ping.SetIp(kLoopback);
  ping.SetIp(kLoopback);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_GE(ping.Ping(), 0);

  ASSERT_TRUE(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
  CvPing silent(kLoopback, 200, 2, 0);
  EXPECT_EQ(silent.Ping(), -1);

  // A reply to an earlier request (our identifier, an older sequence) waiting in the queue is no
  // answer to this attempt.
  CvPing late(kLoopback, 200, 1, 0);
  unsigned char stale[CvPing::kRequestSize];
  std::memcpy(stale, late.RequestPacket(), sizeof(stale));
  stale[0] = 0;  // echo reply
  unsigned sequence = (stale[6] << 8 | stale[7]) - 1u;
  stale[6] = static_cast<unsigned char>(sequence >> 8);
  stale[7] = static_cast<unsigned char>(sequence);
  stale[2] = stale[3] = 0;
  unsigned sum = OnesComplementSum(stale, sizeof(stale));
  stale[2] = static_cast<unsigned char>(~sum);
  stale[3] = static_cast<unsigned char>(~sum >> 8);
  int sender = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(sender, 0) << "raw sockets open in the namespace";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(sendto(sender, stale, sizeof(stale), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(sizeof(stale)));
  close(sender);
  EXPECT_EQ(late.Ping(), -1);

  CvPing none(0, 200, 0, 0);
  EXPECT_EQ(none.Ping(), -1) << "no socket, no attempts";
}

void RunChild(const char* kind) {
  cvtest::TempDir dir;
  std::string note = dir / "note";
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  setenv("CV_TEST_PING_KIND", kind, 1);
  setenv("CV_TEST_PING_NOTE", note.c_str(), 1);
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=PingChild.DISABLED_InNamespace", nullptr};
  HANDLE child = CvStartProcess(exe, argv, nullptr);
  unsetenv("CV_TEST_PING_KIND");
  unsetenv("CV_TEST_PING_NOTE");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(CvWaitForSyncObject(child, 60000), 0u);
  int code = -1;
  ASSERT_TRUE(CvGetExitCodeProcess(child, &code));
  CvCloseSyncObject(child);
  if (code == kSkipped) GTEST_SKIP() << cvtest::ReadText(note);
  EXPECT_EQ(code, 0) << "the started copy reports its failures above";
}

TEST(Ping, LoopbackOverAPingSocket) { RunChild("socket"); }
TEST(Ping, LoopbackOverARawSocket) { RunChild("raw"); }

}  // namespace
