/*
 * Test helpers for the broker tests. Peer wraps a paho async client on a loopback broker and
 * records delivered messages under its own mutex. LogCapture routes core log lines into one
 * file-level list that its static readers lock. DropListener serves a loopback port from a
 * background thread that accepts each connection and closes it. FreezableBroker runs mosquitto
 * from a generated config and pauses or resumes it with signals. Blocking paho calls are bounded
 * by wait_for, and paho exceptions are caught and show up as false or as a client that is not
 * connected.
 */
#include "mqtt/testpeer.h"

#include <arpa/inet.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"

namespace velmora::mqtt::testing {
namespace {

using namespace std::chrono_literals;

// Shared by every LogCapture. The static readers see what the sink has collected since the last
// constructor cleared it.
std::mutex logMu;
std::vector<std::string> logLines;

void captureLine(std::string_view line) {
  std::lock_guard lock(logMu);
  logLines.emplace_back(line);
}

}  // namespace

Peer::Peer(int port, const std::string& clientID)
    : cli_(std::make_unique<::mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port), clientID)) {
  // This runs on paho's callback thread while the test reads through Messages, so both sides take
  // mu_.
  cli_->set_message_callback([this](::mqtt::const_message_ptr msg) {
    std::lock_guard lock(mu_);
    got_.push_back(Received{msg->get_topic(), msg->to_string(), msg->is_retained()});
  });
  ::mqtt::connect_options opts;
  opts.set_clean_session(true);
  // paho checks the keep-alive of all clients of a process on one timer, set from the keep-alive
  // of the latest connection: the default of a minute would make the manager's client notice
  // a silent broker several seconds later than it does on its own.
  opts.set_keep_alive_interval(8s);
  // A failed or timed-out connect is not reported here; the test checks Connected() instead.
  try {
    cli_->connect(opts)->wait_for(10s);
  } catch (const ::mqtt::exception&) {
  }
}

Peer::~Peer() {
  try {
    if (cli_->is_connected()) cli_->disconnect()->wait_for(5s);
  } catch (const ::mqtt::exception&) {
  }
}

bool Peer::Connected() const { return cli_->is_connected(); }

bool Peer::Subscribe(const std::string& filter) {
  try {
    return cli_->subscribe(filter, 0)->wait_for(10s);
  } catch (const ::mqtt::exception&) {
    return false;
  }
}

bool Peer::Publish(const std::string& topic, const std::string& payload, bool retain) {
  try {
    // Uses QoS 1, so the wait covers the broker's acknowledgement and not just the send.
    return cli_->publish(topic, payload.data(), payload.size(), 1, retain)->wait_for(10s);
  } catch (const ::mqtt::exception&) {
    return false;
  }
}

std::vector<Received> Peer::Messages() const {
  std::lock_guard lock(mu_);
  return got_;
}

bool Peer::WaitFor(const std::string& topic) const {
  return velmora::testing::WaitFor([&] {
    for (const auto& m : Messages()) {
      if (m.topic == topic) return true;
    }
    return false;
  });
}

LogCapture::LogCapture() {
  {
    std::lock_guard lock(logMu);
    // Cleared before the sink is set, so counts and All() start from this capture.
    logLines.clear();
  }
  core::SetLogSink(&captureLine);
}

LogCapture::~LogCapture() { core::SetLogSink(nullptr); }

int LogCapture::Count(const std::string& part) {
  std::lock_guard lock(logMu);
  int n = 0;
  // Counts matching lines, not occurrences: a line that contains the part twice adds one.
  for (const auto& line : logLines) n += line.find(part) != std::string::npos;
  return n;
}

std::string LogCapture::All() {
  std::lock_guard lock(logMu);
  std::string all;
  for (const auto& line : logLines) all += line;
  return all;
}

DropListener::DropListener(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the port be bound again while an earlier socket on it is still in TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout makes the loop see stop_ within about 50 ms, which bounds how long
      // Close waits in join.
      if (poll(&p, 1, 50) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      close(conn);
      ++accepted_;
    }
  });
}

DropListener::~DropListener() { Close(); }

void DropListener::Close() {
  // The thread is joined before the descriptor is closed, so it never polls a closed fd.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

FreezableBroker::FreezableBroker() : port_(velmora::testing::FreePort()) {}

FreezableBroker::~FreezableBroker() {
  Thaw();
  process_.Stop(SIGTERM, 5s);
}

bool FreezableBroker::Start() {
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  // Under root, mosquitto would otherwise switch to another user. This line keeps it running as
  // root.
  if (geteuid() == 0) conf += "user root\n";
  velmora::testing::WriteFile(dir_.file("mosquitto.conf"), conf);
  process_ = velmora::testing::Process({"mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.file("mosquitto.log"));
  // The wait also ends when the process exits, so a broker that cannot start fails Start without
  // waiting the full time.
  velmora::testing::WaitFor([&] { return velmora::testing::PortOpen(port_) || !process_.running(); });
  return process_.running() && velmora::testing::PortOpen(port_);
}

void FreezableBroker::Freeze() {
  // frozen_ is set only when SIGSTOP was delivered, so Thaw sends SIGCONT only to a process this
  // object stopped.
  if (!frozen_ && process_.pid() > 0 && kill(process_.pid(), SIGSTOP) == 0) frozen_ = true;
}

void FreezableBroker::Thaw() {
  if (frozen_ && kill(process_.pid(), SIGCONT) == 0) frozen_ = false;
}

int CountInBrokerLog(const std::string& log, const std::string& part) {
  int n = 0;
  // Each search resumes after the previous match, so overlapping matches count once: "aa" in "aaa"
  // gives 1.
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace velmora::mqtt::testing
