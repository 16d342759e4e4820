/*
 * Runs Modbus slaves for tests, each served by a background std::jthread. ModbusSlave answers from
 * a libmodbus mapping, either over Modbus TCP or over RTU on a pseudo-terminal that a socat child
 * provides. ScriptedSlave cuts raw TCP bytes into requests and sends back whatever a test's
 * handler returns. start() opens the transport before it launches the thread, and Stop or the
 * destructor joins the thread before closing what the thread uses. Tables and the write log are
 * shared with the test under mu_, while the misbehaviour switches are atomics read on each
 * request.
 */
#include "tests/support/modbus_slave.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velmora::testing {
namespace {

// With 65536 entries per table, every uint16_t address is covered, so the setters and getters can
// index with any address they are given.
constexpr int kTableSize = 65536;
constexpr int kPollMs = 20;

bool isWrite(uint8_t function) {
  return function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
}

bool linkExists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace

ModbusSlave::ModbusSlave(Kind kind, SerialLine line, uint8_t unit) : kind_(kind), line_(line), unit_(unit) {
  map_ = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
}

std::unique_ptr<ModbusSlave> ModbusSlave::StartTcp() {
  std::unique_ptr<ModbusSlave> slave(new ModbusSlave(Kind::Tcp, {}, 1));
  return slave->start() ? std::move(slave) : nullptr;
}

std::unique_ptr<ModbusSlave> ModbusSlave::StartRtu(SerialLine line, uint8_t unit) {
  std::unique_ptr<ModbusSlave> slave(new ModbusSlave(Kind::Rtu, line, unit));
  return slave->start() ? std::move(slave) : nullptr;
}

std::unique_ptr<ModbusSlave> ModbusSlave::StartRtuOverTcp(SerialLine line, uint8_t unit) {
  std::unique_ptr<ModbusSlave> slave(new ModbusSlave(Kind::RtuOverTcp, line, unit));
  return slave->start() ? std::move(slave) : nullptr;
}

ModbusSlave::~ModbusSlave() {
  Stop();
  if (map_) modbus_mapping_free(map_);
}

// The thread is joined before ctx_ is closed, since serveTcp and serveRtu use ctx_ until they
// return. Every field is reset afterwards, so a later call, such as the one from the destructor,
// finds nothing left to release.
void ModbusSlave::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (ctx_) {
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (holdFd_ >= 0) ::close(holdFd_);
  holdFd_ = -1;
  stopSocat();
}

// socat and the children it forked for connections share its process group.
void ModbusSlave::stopSocat() {
  // A negative pid signals the whole process group, which Process gives socat by calling setpgid
  // in the child.
  if (socat_.pid() > 0 && socat_.running()) ::kill(-socat_.pid(), SIGTERM);
  socat_.Stop(SIGTERM, std::chrono::seconds(5));
}

bool ModbusSlave::start() {
  if (!map_) return false;
  if (kind_ == Kind::Tcp) {
    // A port found free can be taken before we bind it: try a few.
    for (int attempt = 0; attempt < 5 && listenFd_ < 0; ++attempt) {
      port_ = FreePort();
      ctx_ = modbus_new_tcp("127.0.0.1", port_);
      // modbus_tcp_listen returns -1 when the port was taken. The context for that port is then
      // freed, so the next attempt starts with a fresh port.
      listenFd_ = ctx_ ? modbus_tcp_listen(ctx_, 8) : -1;
      if (listenFd_ < 0 && ctx_) {
        modbus_free(ctx_);
        ctx_ = nullptr;
      }
    }
    if (listenFd_ < 0) {
      std::fprintf(stderr, "modbus slave: cannot listen on loopback\n");
      return false;
    }
    ::fcntl(listenFd_, F_SETFD, FD_CLOEXEC);
    thread_ = std::jthread([this](std::stop_token st) { serveTcp(st); });
    return true;
  }
  if (kind_ == Kind::RtuOverTcp) port_ = FreePort();
  if (!startSocat() || !openRtu()) return false;
  thread_ = std::jthread([this](std::stop_token st) { serveRtu(st); });
  return true;
}

// RTU on a pty pair: socat joins two pseudo-terminals. RTU over TCP: socat creates the pty
// first and then listens, forking one child per connection, so the pty (and the slave on it)
// outlives every connection; -t 0 ends a child as soon as its client has gone, before it can
// take bytes meant for the next connection.
bool ModbusSlave::startSocat() {
  slaveDevice_ = dir_.file("slave");
  std::vector<std::string> argv{"socat", "-d", "-d"};
  if (kind_ == Kind::Rtu) {
    device_ = dir_.file("master");
    argv.push_back("pty,raw,echo=0,link=" + slaveDevice_);
    argv.push_back("pty,raw,echo=0,link=" + device_);
  } else {
    // Removing any earlier link makes the wait below wait for the link of this socat, which
    // matters when serveRtu restarts it.
    std::filesystem::remove(slaveDevice_);
    argv.insert(argv.end(), {"-t", "0"});
    argv.push_back("pty,raw,echo=0,link=" + slaveDevice_);
    argv.push_back("tcp-listen:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork");
  }
  socat_ = Process(argv, dir_.file("socat.log"));
  // socat creates the pty links only once it is running, so their presence shows that it started.
  // WaitFor gives it its default ten seconds.
  bool up = WaitFor([&] {
    return linkExists(slaveDevice_) && (device_.empty() || linkExists(device_));
  });
  if (!up) {
    std::fprintf(stderr, "modbus slave: socat did not start: %s\n", socat_.Output().c_str());
    return false;
  }
  if (kind_ == Kind::Rtu && holdFd_ < 0) holdFd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  return true;
}

bool ModbusSlave::openRtu() {
  if (ctx_) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  ctx_ = modbus_new_rtu(slaveDevice_.c_str(), line_.baud, line_.parity, line_.dataBits, line_.stopBits);
  if (!ctx_ || modbus_set_slave(ctx_, unit_) != 0 || modbus_connect(ctx_) != 0) {
    std::fprintf(stderr, "modbus slave: cannot open %s: %s\n", slaveDevice_.c_str(), modbus_strerror(errno));
    return false;
  }
  modbus_set_indication_timeout(ctx_, 1, 0);
  return true;
}

void ModbusSlave::count(uint8_t function) {
  if (isWrite(function)) ++writes_;
  ++requests_;
}

// The request's PDU: function, address, then the value (0x05, 0x06) or quantity, byte count and
// data (0x0F, 0x10); libmodbus has checked its length before answering it.
void ModbusSlave::record(const uint8_t* pdu) {
  // Reads a big-endian 16-bit field at byte offset at, as Modbus sends it; word(1) is the start
  // address.
  auto word = [&](int at) { return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]); };
  Write w{pdu[0], word(1), {}};
  switch (w.function) {
    // Modbus turns a coil on with 0xFF00 and off with 0x0000, so only the high byte decides.
    case 0x05: w.values.push_back(pdu[3] == 0xFF ? 1 : 0); break;
    case 0x06: w.values.push_back(word(3)); break;
    case 0x0F:
      // Coil values are packed least significant bit first from byte 6: for 10 coils, coil 9 is
      // bit 1 of pdu[7].
      for (int i = 0; i < word(3); ++i) w.values.push_back((pdu[6 + i / 8] >> (i % 8)) & 1);
      break;
    default:
      // Only 0x10 reaches here, as isWrite admits no other write. Register i is at offset 6 + 2i,
      // after function, address, quantity and byte count, so a write of two registers reads
      // offsets 6 and 8.
      for (int i = 0; i < word(3); ++i) w.values.push_back(word(6 + 2 * i));
  }
  written_.push_back(std::move(w));
}

std::vector<ModbusSlave::Write> ModbusSlave::Written(size_t from) const {
  std::lock_guard lock(mu_);
  // A from at or past the end yields an empty list, so a test can pass the size it saw last.
  if (from >= written_.size()) return {};
  return {written_.begin() + static_cast<long>(from), written_.end()};
}

ModbusSlave::Outcome ModbusSlave::handle(const uint8_t* query, int length) {
  // The function code follows the header: 7 bytes of MBAP for TCP, or the 1-byte unit address for
  // RTU.
  uint8_t function = query[modbus_get_header_length(ctx_)];
  Outcome outcome = Outcome::Answered;
  // Dropping takes precedence over silence. Both skip the delay and the tables, but the request is
  // still counted below.
  if (dropOnRequest_) {
    outcome = Outcome::Drop;
  } else if (!answering_) {
    outcome = Outcome::Silent;
  } else {
    // The delay happens before the lock is taken, so the test can keep reading and setting tables
    // while an answer is held back.
    if (int ms = delayMs_; ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Counted under the table lock before the answer goes out: a client holding the answer
    // sees the count, and a test that sees the count and then reads a table sees the write.
    std::lock_guard lock(mu_);
    count(function);
    // The exception switch answers every request and is checked first. The undefined-register
    // check applies only to reads of holding registers, and a write is recorded only when
    // libmodbus answered it.
    if (int code = exception_; code != 0) {
      modbus_reply_exception(ctx_, query, static_cast<unsigned>(code));
    } else if (coversUndefined(query + modbus_get_header_length(ctx_))) {
      modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    } else if (modbus_reply(ctx_, query, length, map_) >= 0 && isWrite(function)) {
      record(query + modbus_get_header_length(ctx_));
    } else if (changeOnRead_) {
      changeAfterRead(query + modbus_get_header_length(ctx_));
    }
    return outcome;
  }
  count(function);
  return outcome;
}

// One thread serves the listener and every client through a single poll. The 20 ms timeout lets it
// see stop requests and dropNow_ even when nothing arrives.
void ModbusSlave::serveTcp(std::stop_token stop) {
  std::vector<int> clients;
  auto closeAll = [&] {
    for (int fd : clients) ::close(fd);
    clients.clear();
  };
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stop.stop_requested()) {
    if (dropNow_.exchange(false)) closeAll();
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (int fd : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      // Close-on-exec: a broker or socat started later must not inherit the connection and
      // keep it open after the slave dropped it.
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back(fd);
    }
    // fds[i].fd is used instead of clients[i - 1] because clients shrinks inside this loop
    // whenever a connection is dropped.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = fds[i].fd;
      modbus_set_socket(ctx_, fd);
      // A hang-up or error makes the read fail and rc negative, which closes the connection; an rc
      // of 0 is neither handled nor dropped.
      int rc = modbus_receive(ctx_, query);
      bool drop = rc < 0 || (rc > 0 && handle(query, rc) == Outcome::Drop);
      if (drop) {
        ::close(fd);
        std::erase(clients, fd);
      }
    }
  }
  closeAll();
  // Clears the socket ctx_ last used, which closeAll has just closed.
  modbus_set_socket(ctx_, -1);
}

void ModbusSlave::serveRtu(std::stop_token stop) {
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  // Dropping the connections of RTU over TCP means a new socat: its children have no pids of
  // their own here, and the whole group goes with the parent.
  auto restart = [&] {
    modbus_close(ctx_);
    stopSocat();
    return startSocat() && openRtu();
  };
  while (!stop.stop_requested()) {
    // For plain RTU, a drop request is consumed and ignored, since there is no connection to
    // close. A failed restart ends the thread.
    if (dropNow_.exchange(false) && kind_ == Kind::RtuOverTcp && !restart()) return;
    pollfd p{modbus_get_socket(ctx_), POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) return;  // socat is gone
    int rc = modbus_receive(ctx_, query);
    // Outcome::Drop restarts socat only for RTU over TCP; on a plain pty, the request simply goes
    // unanswered.
    if (rc > 0 && handle(query, rc) == Outcome::Drop && kind_ == Kind::RtuOverTcp && !restart()) return;
  }
}

std::string ModbusSlave::URL() const {
  switch (kind_) {
    case Kind::Tcp: return "tcp://127.0.0.1:" + std::to_string(port_);
    case Kind::Rtu: return "rtu://" + device_;
    case Kind::RtuOverTcp: return "rtuovertcp://127.0.0.1:" + std::to_string(port_);
  }
  return "";
}

void ModbusSlave::SetHolding(uint16_t address, uint16_t value) {
  std::lock_guard lock(mu_);
  map_->tab_registers[address] = value;
}

void ModbusSlave::SetInput(uint16_t address, uint16_t value) {
  std::lock_guard lock(mu_);
  map_->tab_input_registers[address] = value;
}

void ModbusSlave::SetCoil(uint16_t address, bool on) {
  std::lock_guard lock(mu_);
  map_->tab_bits[address] = on ? 1 : 0;
}

void ModbusSlave::SetDiscrete(uint16_t address, bool on) {
  std::lock_guard lock(mu_);
  map_->tab_input_bits[address] = on ? 1 : 0;
}

uint16_t ModbusSlave::Holding(uint16_t address) const {
  std::lock_guard lock(mu_);
  return map_->tab_registers[address];
}

uint16_t ModbusSlave::Input(uint16_t address) const {
  std::lock_guard lock(mu_);
  return map_->tab_input_registers[address];
}

bool ModbusSlave::Coil(uint16_t address) const {
  std::lock_guard lock(mu_);
  return map_->tab_bits[address] != 0;
}

bool ModbusSlave::Discrete(uint16_t address) const {
  std::lock_guard lock(mu_);
  return map_->tab_input_bits[address] != 0;
}

void ModbusSlave::SetAnswering(bool on) { answering_ = on; }
void ModbusSlave::SetException(uint8_t code) { exception_ = code; }
void ModbusSlave::SetUndefinedHolding(int address) { undefinedHolding_ = address; }
void ModbusSlave::SetChangeOnRead(bool on) { changeOnRead_ = on; }

// Runs under mu_ from handle. A read of 3 registers from 100 increments registers 100 to 102; the
// loop stops at the table's end, and a register holding 65535 wraps to 0.
void ModbusSlave::changeAfterRead(const uint8_t* pdu) {
  if (pdu[0] != 0x03) return;
  const int address = pdu[1] << 8 | pdu[2];
  const int quantity = pdu[3] << 8 | pdu[4];
  for (int a = address; a < address + quantity && a < kTableSize; ++a) ++map_->tab_registers[a];
}

// With undefined register 10, a read of 3 from 8 covers 8 to 10 and gets the exception, while a
// read from 11 does not.
bool ModbusSlave::coversUndefined(const uint8_t* pdu) const {
  const int undefined = undefinedHolding_;
  if (undefined < 0 || pdu[0] != 0x03) return false;
  const int address = pdu[1] << 8 | pdu[2];
  const int quantity = pdu[3] << 8 | pdu[4];
  return undefined >= address && undefined < address + quantity;
}
void ModbusSlave::SetDelay(std::chrono::milliseconds d) { delayMs_ = static_cast<int>(d.count()); }
void ModbusSlave::SetDropOnRequest(bool on) { dropOnRequest_ = on; }
void ModbusSlave::DropConnections() { dropNow_ = true; }
std::string ModbusSlave::Log() const { return socat_.Output(); }

// ---- ScriptedSlave ----

std::unique_ptr<ScriptedSlave> ScriptedSlave::Start(Framing framing, Handler handler) {
  std::unique_ptr<ScriptedSlave> slave(new ScriptedSlave(framing, std::move(handler)));
  slave->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (slave->listenFd_ < 0 || ::bind(slave->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(slave->listenFd_, 8) != 0 ||
      ::getsockname(slave->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "scripted slave: cannot listen: %s\n", std::strerror(errno));
    return nullptr;
  }
  slave->port_ = ntohs(addr.sin_port);
  // The thread gets the raw pointer: the object stays put inside the unique_ptr, and the
  // destructor joins the thread before any member is destroyed.
  slave->thread_ = std::jthread([s = slave.get()](std::stop_token st) { s->serve(st); });
  return slave;
}

ScriptedSlave::~ScriptedSlave() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string ScriptedSlave::URL() const {
  return (framing_ == Framing::Tcp ? "tcp://127.0.0.1:" : "rtuovertcp://127.0.0.1:") + std::to_string(port_);
}

// For MBAP, bytes 4 and 5 count what follows them, so a read request with length 6 is 12 bytes.
// For RTU, every request is 8 bytes except 0x0F and 0x10, whose byte count at offset 6 adds data:
// a write of two registers (count 4) is 9 + 4 = 13 bytes.
size_t ScriptedSlave::frameLength(const std::vector<uint8_t>& buf) const {
  if (framing_ == Framing::Tcp) {
    if (buf.size() < 7) return 0;
    size_t total = 6 + size_t(buf[4] << 8 | buf[5]);
    return buf.size() >= total ? total : 0;
  }
  if (buf.size() < 2) return 0;
  size_t total = 8;  // unit, function, address, quantity or value, CRC
  if (buf[1] == 0x0F || buf[1] == 0x10) {
    if (buf.size() < 7) return 0;
    total = 9 + size_t(buf[6]);
  }
  return buf.size() >= total ? total : 0;
}

// Each connection keeps a buffer, so a request split across reads, or several requests in one
// read, is cut at frame boundaries.
void ScriptedSlave::serve(std::stop_token stop) {
  struct Conn {
    int fd;
    std::vector<uint8_t> buf;
  };
  std::vector<Conn> conns;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, {}});
    }
    std::vector<int> closed;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // conns[i - 1] matches fds[i] because conns only changes through an append at its end above
      // or the removals after this loop.
      Conn& c = conns[i - 1];
      uint8_t chunk[512];
      ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      if (n <= 0) {
        closed.push_back(c.fd);
        continue;
      }
      c.buf.insert(c.buf.end(), chunk, chunk + n);
      while (size_t len = frameLength(c.buf)) {
        std::vector<uint8_t> request(c.buf.begin(), c.buf.begin() + static_cast<long>(len));
        c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<long>(len));
        Reply reply = handler_(request);
        ++requests_;
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE;
        // the result is ignored.
        if (!reply.bytes.empty()) (void)!::send(c.fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        if (reply.close) {
          closed.push_back(c.fd);
          break;
        }
      }
    }
    for (int fd : closed) {
      ::close(fd);
      std::erase_if(conns, [fd](const Conn& c) { return c.fd == fd; });
    }
  }
  for (const auto& c : conns) ::close(c.fd);
}

}  // namespace velmora::testing
