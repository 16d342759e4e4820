// A bare MQTT 3.1.1 client for the latency benchmarks: one blocking socket, no threads, QoS 0.
// The command's sender must not share the MQTT library's threads and queues with the bridge
// under test, as a second client of that library in the same process would; a sender on
// another machine shares nothing with it either.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

class MqttWire {
 public:
  // Connects with a clean session; false when the broker does not accept.
  bool Connect(int port, std::string_view clientID) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::vector<uint8_t> body = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60};
    appendString(body, clientID);
    if (!send(0x10, body)) return false;
    std::vector<uint8_t> ack;
    return receive(ack, std::chrono::seconds(5)) == 0x20 && ack.size() == 2 && ack[1] == 0;
  }

  bool Publish(std::string_view topic, std::string_view payload) {
    std::vector<uint8_t> body;
    appendString(body, topic);
    body.insert(body.end(), payload.begin(), payload.end());
    return send(0x30, body);
  }

  bool Subscribe(std::string_view filter) {
    std::vector<uint8_t> body = {0, 1};
    appendString(body, filter);
    body.push_back(0);
    if (!send(0x82, body)) return false;
    std::vector<uint8_t> ack;
    return receive(ack, std::chrono::seconds(5)) == 0x90;
  }

  // Waits for the next PUBLISH; false at the limit.
  bool WaitMessage(std::chrono::milliseconds limit) {
    std::vector<uint8_t> body;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int type = receive(body, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (type < 0) return false;
      if ((type & 0xF0) == 0x30) return true;
    }
    return false;
  }

  ~MqttWire() {
    if (fd_ >= 0) {
      uint8_t disconnect[] = {0xE0, 0};
      (void)::write(fd_, disconnect, sizeof disconnect);
      ::close(fd_);
    }
  }

 private:
  static void appendString(std::vector<uint8_t>& out, std::string_view s) {
    out.push_back(static_cast<uint8_t>(s.size() >> 8));
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }

  bool send(uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> packet = {type};
    size_t n = body.size();
    do {
      uint8_t digit = n % 128;
      n /= 128;
      packet.push_back(n > 0 ? digit | 0x80 : digit);
    } while (n > 0);
    packet.insert(packet.end(), body.begin(), body.end());
    return ::write(fd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
  }

  // One packet: its first byte, or -1 on a closed socket or at the limit.
  int receive(std::vector<uint8_t>& body, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    uint8_t type = 0;
    if (!readAll(&type, 1)) return -1;
    size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      uint8_t digit = 0;
      if (!readAll(&digit, 1)) return -1;
      length |= static_cast<size_t>(digit & 0x7F) << shift;
      if ((digit & 0x80) == 0) break;
    }
    body.resize(length);
    if (length > 0 && !readAll(body.data(), length)) return -1;
    return type;
  }

  bool readAll(uint8_t* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd_, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace velmora::bench
