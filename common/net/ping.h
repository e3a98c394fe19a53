// CvPing: an ICMP echo client that measures the average reply time to one IPv4 host. Nothing in the
// patch run uses it.
//
// It opens a ping socket (an unprivileged ICMP datagram socket, allowed where the system's
// ping_group_range holds the caller's group), else a raw ICMP socket. On a ping socket the kernel
// chooses the identifier and replies arrive without their IP header; on a raw one the identifier is
// the one given (the process id when 0) and every ICMP message of the host arrives, our own requests
// to 127.0.0.1 included. Each attempt sends one 32-byte echo request with its own sequence number
// and reads until the matching reply or the time-out.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"

class CVCOMMON_API CvPing : public CvLibraryObject {
 public:
  static constexpr int kRequestSize = 32;
  static constexpr int kReplySize = 1044;

  // ip in host order; Init() runs when ip is not 0. The time-out is per attempt.
  explicit CvPing(unsigned ip = 0, int timeout_ms = 1000, int attempts = 2, int id = 0);
  ~CvPing();
  CvPing(const CvPing&) = delete;
  CvPing& operator=(const CvPing&) = delete;

  // Opens the socket (failure: "socket creation error %d", Error), sets the time to live (failure:
  // "ttl socket option error %d", Error), makes the buffers and the request; false on failure.
  // A socket and buffers from an earlier Init are given back first.
  bool Init();
  // Stores ip and runs Init() when it is not 0.
  void SetIp(unsigned ip);
  // The average reply time in milliseconds over the attempts that got a reply; -1 when none did.
  int Ping();

  // For callers that inspect the exchange.
  int Socket() const { return socket_; }
  bool UsesPingSocket() const { return ping_socket_; }
  unsigned short Identifier() const { return id_; }
  const unsigned char* RequestPacket() const { return request_; }

 private:
  static unsigned short CheckSum(const unsigned short* data, int length);
  void BuildRequest(unsigned short sequence);
  void Close();
  // Reads datagrams until the reply to `sequence` or the deadline; true when it came.
  bool AwaitReply(unsigned short sequence, uint64_t deadline);

  unsigned ip_;
  int ttl_ = 128;
  sockaddr_in target_{};
  unsigned short sequence_;
  long timeout_seconds_;
  long timeout_microseconds_;
  int attempts_;
  int socket_ = -1;
  bool ping_socket_ = false;
  unsigned char* request_ = nullptr;
  unsigned char* reply_ = nullptr;
  unsigned short id_;
  int given_id_;
};
