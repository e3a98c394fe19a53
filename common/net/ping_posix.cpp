/*
 * Measures the average round trip to one IPv4 host by sending ICMP echo requests and timing the
 * matching replies. Init() prepares the socket, target address, identifier and both packet
 * buffers, which Ping() then reuses for its attempts. For each attempt Ping() rebuilds the
 * request, sends it and lets AwaitReply() filter incoming datagrams until the deadline. A socket_
 * of -1 marks an object that is not ready, and Ping() then returns -1 at once.
 */
#include "common/net/ping.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/module_allocator.h"
#include "common/log/log.h"
#include "common/random/random.h"
#include "common/system/thread.h"
#include "common/system/time_utils.h"

// The time-out is split into seconds and microseconds, which Ping() joins again: 1500 ms is kept
// as 1 and 500000. The result of Init() is dropped here, so a failure shows only through Socket()
// or Ping() returning -1.
CvPing::CvPing(unsigned ip, int timeout_ms, int attempts, int id)
    : ip_(ip),
      sequence_(static_cast<unsigned short>(CryRandom() % 0xFFFF)),
      timeout_seconds_(timeout_ms / 1000),
      timeout_microseconds_(static_cast<long>(timeout_ms % 1000) * 1000),
      attempts_(attempts),
      id_(static_cast<unsigned short>(id)),
      given_id_(id) {
  if (ip_ != 0) Init();
}

CvPing::~CvPing() { Close(); }

// Resetting the fields lets Init() and the destructor call this repeatedly without closing a
// descriptor or releasing a buffer twice.
void CvPing::Close() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  ModuleRelease(request_);
  ModuleRelease(reply_);
  request_ = nullptr;
  reply_ = nullptr;
}

bool CvPing::Init() {
  Close();
  ping_socket_ = true;
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (socket_ < 0) {
    ping_socket_ = false;
    socket_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  if (socket_ < 0) {
    K7Log(K7LOG_ERROR, "socket creation error %d", errno);
    return false;
  }
  if (setsockopt(socket_, IPPROTO_IP, IP_TTL, &ttl_, sizeof(ttl_)) != 0) {
    K7Log(K7LOG_ERROR, "ttl socket option error %d", errno);
    Close();
    return false;
  }
  target_ = sockaddr_in{};
  target_.sin_family = AF_INET;
  target_.sin_addr.s_addr = htonl(ip_);
  if (ping_socket_) {
    // The kernel owns the identifier of a ping socket: bind to have one chosen, then read it.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t len = sizeof(local);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      K7Log(K7LOG_ERROR, "socket creation error %d", errno);
      Close();
      return false;
    }
    // For a ping socket the port field of the local address carries the ICMP identifier, in
    // network order.
    id_ = ntohs(local.sin_port);
  } else {
    // Only the low 16 bits fit the ICMP field: process id 70000 becomes 4464.
    id_ = static_cast<unsigned short>(given_id_ != 0 ? given_id_ : getpid());
  }
  request_ = static_cast<unsigned char*>(ModuleAllocate(kRequestSize));
  reply_ = static_cast<unsigned char*>(ModuleAllocate(kReplySize));
  BuildRequest(sequence_);
  return true;
}

void CvPing::SetIp(unsigned ip) {
  ip_ = ip;
  if (ip_ != 0) Init();
}

// Ones' complement sum over 16-bit words in memory order, so the result is stored without a byte
// swap. Carries are folded until none is left: 0x2FFFF becomes 0x10001, then 2, and the result is
// 0xFFFD.
unsigned short CvPing::CheckSum(const unsigned short* data, int length) {
  uint32_t sum = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  int i = 0;
  for (; i + 1 < length; i += 2) {
    unsigned short word;
    std::memcpy(&word, bytes + i, 2);
    sum += word;
  }
  if (i < length) sum += bytes[i];
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<unsigned short>(~sum);
}

void CvPing::BuildRequest(unsigned short sequence) {
  std::memset(request_, 0, kRequestSize);
  request_[0] = 8;  // echo request
  request_[1] = 0;
  unsigned short id = htons(id_);
  unsigned short seq = htons(sequence);
  std::memcpy(request_ + 4, &id, 2);
  std::memcpy(request_ + 6, &seq, 2);
  uint32_t tick = static_cast<uint32_t>(CvGetTickCount64());
  std::memcpy(request_ + 8, &tick, 4);
  // Must come last: the sum covers the fields above, with its own field still zero from the
  // memset.
  unsigned short sum = CheckSum(reinterpret_cast<unsigned short*>(request_), kRequestSize);
  std::memcpy(request_ + 2, &sum, 2);
}

bool CvPing::AwaitReply(unsigned short sequence, uint64_t deadline) {
  for (;;) {
    // The remaining wait is recomputed on every pass, so unrelated datagrams cannot extend the
    // deadline.
    uint64_t now = CvGetTickCount64();
    if (now >= deadline) return false;
    pollfd pfd{socket_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(socket_, reply_, kReplySize, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    const unsigned char* icmp = reply_;
    ssize_t left = n;
    if (!ping_socket_) {
      if (n < 1) continue;
      // The low four bits give the IP header length in 32-bit words: 0x45 means 20 bytes.
      ssize_t header = (reply_[0] & 0x0F) * 4;
      icmp += header;
      left -= header;
    }
    if (left < 8) continue;
    unsigned short id, seq;
    std::memcpy(&id, icmp + 4, 2);
    std::memcpy(&seq, icmp + 6, 2);
    // Anything else (our own request seen on a raw socket, other hosts' traffic, a late reply to an
    // earlier attempt) is passed over.
    if (icmp[0] == 0 && ntohs(id) == id_ && ntohs(seq) == sequence) return true;
  }
}

int CvPing::Ping() {
  if (attempts_ <= 0 || socket_ < 0) return -1;
  uint64_t timeout_ms = static_cast<uint64_t>(timeout_seconds_) * 1000 + static_cast<uint64_t>(timeout_microseconds_) / 1000;
  uint64_t sum = 0;
  int replies = 0;
  for (int attempt = 0; attempt < attempts_; ++attempt) {
    // The cast wraps the number: 65535 is followed by 0.
    unsigned short sequence = static_cast<unsigned short>(sequence_ + attempt);
    BuildRequest(sequence);
    ssize_t sent = sendto(socket_, request_, kRequestSize, 0, reinterpret_cast<sockaddr*>(&target_), sizeof(target_));
    // A failed send uses up the attempt without waiting.
    if (sent != kRequestSize) continue;
    uint64_t start = CvGetTickCount64();
    if (AwaitReply(sequence, start + timeout_ms)) {
      sum += CvGetTickCount64() - start;
      ++replies;
      CvUSleep(100000);
    }
  }
  // Moves past the numbers just used, so a late reply does not match the next call.
  sequence_ = static_cast<unsigned short>(sequence_ + attempts_);
  return replies > 0 ? static_cast<int>(sum / static_cast<uint64_t>(replies)) : -1;
}
