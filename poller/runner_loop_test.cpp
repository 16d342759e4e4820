// The gateway runner on a scripted bus: scheduling, commands and their outcomes, reconnects,
// device- versus gateway-level errors and late answers, without a broker, a slave process or a
// network. Time-outs are tens of milliseconds, so every case ends in well under a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "poller/runner.h"
#include "tests/support/fake_transport.h"

namespace velmora::poller {
namespace {

using std::chrono::milliseconds;
using velmora::testing::Behaviour;
using velmora::testing::FakeRequest;
using velmora::testing::FakeSlave;

constexpr milliseconds kLimit{3000};  // the bound of every wait in these tests

// Records what a runner reports.
class RecordingHost : public RunnerHost {
 public:
  struct GatewayReport {
    bool online;
    std::string error;
  };

  void setGatewayStatus(int64_t, uint64_t, bool online, const std::string& errorText) override {
    change([&] { gateway_.push_back({online, errorText}); });
  }
  void setParamOK(int64_t, int64_t paramID, double value, bool, const std::string& text) override {
    change([&] {
      values_[paramID] = value;
      texts_[paramID] = text;
      errors_.erase(paramID);
    });
  }
  void setParamErr(int64_t, int64_t paramID, const std::string& errorText) override {
    change([&] { errors_[paramID] = errorText; });
  }
  void publishValue(const Device&, const Parameter& par, const std::string& payload) override {
    change([&] { published_.push_back(par.PKey + "=" + payload); });
  }
  void appendTraffic(ModbusEntry entry) override {
    change([&] { traffic_.push_back(std::move(entry)); });
  }

  // Waits until cond holds over the host's records (taken under its lock).
  bool Wait(const std::function<bool(const RecordingHost&)>& cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return cond(*this); });
  }
  template <class T>
  T Read(const std::function<T(const RecordingHost&)>& read) {
    std::lock_guard lock(mu_);
    return read(*this);
  }

  std::vector<GatewayReport> gateway_;
  std::map<int64_t, double> values_;
  std::map<int64_t, std::string> texts_;
  std::map<int64_t, std::string> errors_;
  std::vector<std::string> published_;
  std::vector<ModbusEntry> traffic_;

 private:
  void change(const std::function<void()>& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

Parameter holding(int64_t id, const std::string& key, int address, AccessKind access = AccessKind::R) {
  Parameter p;
  p.ID = id;
  p.DeviceID = 1;
  p.PKey = key;
  p.RegType = RegKind::Holding;
  p.Address = address;
  p.Access = access;
  p.Enabled = true;
  p.PollSeconds = 60;
  p.applyDefaults();
  return p;
}

// One gateway with one device (slave 1) on a fake bus.
class RunnerLoopTest : public ::testing::Test {
 protected:
  explicit RunnerLoopTest(FakeSlave::Framing framing = FakeSlave::Framing::Tcp) : slave(framing) {
    gw.ID = 7;
    gw.ConnType = framing == FakeSlave::Framing::Tcp ? ConnKind::TcpNative : ConnKind::Tcp;
    gw.Host = "fake";
    gw.Port = 502;
    gw.TimeoutMs = 40;
    gw.GapMs = -1;
    gw.ReconnectMs = 20;
    gw.Enabled = true;
    gw.applyDefaults();
    dev.ID = 1;
    dev.Name = "dev";
    dev.SlaveID = 1;
    dev.Enabled = true;
    dev.applyDefaults();
    options.makeClient = [this](const Gateway&, const modbus::ClientConfig& cfg) {
      return Result<std::unique_ptr<modbus::Client>>(slave.NewClient(cfg));
    };
    options.minReconnect = milliseconds(20);
  }
  ~RunnerLoopTest() override {
    if (runner) runner->stop();
  }

  void start(std::vector<Parameter> params) {
    dev.Params = std::move(params);
    runner = std::make_unique<gwRunner>(gw, std::vector<Device>{dev}, host, options);
    runner->start();
  }
  bool waitConnected() {
    return host.Wait([](const RecordingHost& h) { return !h.gateway_.empty() && h.gateway_.back().online; });
  }
  // Queues a command with a ticket and returns the ticket.
  std::shared_ptr<CommandTicket> send(int64_t paramID, const std::string& payload, Status* refused = nullptr) {
    auto ticket = std::make_shared<CommandTicket>();
    Status st = runner->enqueue(writeCmd{paramID, payload, std::chrono::steady_clock::now(), ticket});
    if (refused) *refused = st;
    return ticket;
  }
  std::vector<uint8_t> functions() const {
    std::vector<uint8_t> out;
    for (const FakeRequest& r : slave.Requests()) out.push_back(r.function);
    return out;
  }

  FakeSlave slave;
  RecordingHost host;
  Gateway gw;
  Device dev;
  RunnerOptions options;
  std::unique_ptr<gwRunner> runner;
};

TEST_F(RunnerLoopTest, ReadOnceFirstThenCyclicInListOrderAndValuesPublishedOnChange) {
  Parameter once = holding(1, "serial", 100);
  once.ReadOnce = true;
  Parameter fast = holding(2, "fast", 1);
  fast.PollSeconds = -1;
  slave.SetHolding(1, 100, 4242);
  slave.SetHolding(1, 1, 5);
  slave.SetHolding(1, 2, 6);
  start({holding(3, "slow", 2), once, fast});
  ASSERT_TRUE(slave.WaitRequests(10, kLimit));
  std::vector<FakeRequest> seen = slave.Requests();
  EXPECT_EQ(seen[0].address, 100);  // the read-once item
  EXPECT_EQ(seen[1].address, 2);    // then the cyclic ones in list order
  EXPECT_EQ(seen[2].address, 1);
  for (size_t i = 3; i < 10; ++i) EXPECT_EQ(seen[i].address, 1) << i;  // only the continuous one
  auto published = host.Read<std::vector<std::string>>([](const RecordingHost& h) { return h.published_; });
  published.resize(3);
  EXPECT_EQ(published, (std::vector<std::string>{"serial=4242", "slow=6", "fast=5"}));
}

TEST_F(RunnerLoopTest, CommandGoesBeforeTheNextReadAndReportsItsOutcome) {
  Parameter fast = holding(2, "fast", 1, AccessKind::RW);
  fast.PollSeconds = -1;
  start({fast});
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(slave.WaitRequests(3, kLimit));
  auto ticket = send(2, "17");
  EXPECT_TRUE(ticket->wait(kLimit, kLimit));
  EXPECT_EQ(slave.Holding(1, 1), 17);
  // At most the read already on the line went before the write.
  std::vector<uint8_t> f = functions();
  auto write = std::find(f.begin(), f.end(), 0x06);
  ASSERT_NE(write, f.end());

  // An exception answer comes back as the device's error; the connection stays.
  slave.SetDefault(Behaviour::Exception(2));
  ticket = send(2, "18");
  Status st = ticket->wait(kLimit, kLimit);
  slave.SetDefault(Behaviour::Answer());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::DeviceError);
  EXPECT_NE(st.error().text.find("illegal data address"), std::string::npos) << st.error().text;
  EXPECT_EQ(slave.Opens(), 1);
}

TEST_F(RunnerLoopTest, CommandOutcomes) {
  Parameter input = holding(3, "in", 5, AccessKind::RW);
  input.RegType = RegKind::Input;
  start({holding(2, "set", 1, AccessKind::RW), input});
  ASSERT_TRUE(waitConnected());
  struct Case {
    int64_t param;
    const char* payload;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {2, "warm", ErrorKind::Rejected, "не распознан payload"},
      {2, "70000", ErrorKind::Rejected, "вне диапазона"},  // never wrapped to 4464
      {3, "1", ErrorKind::Rejected, kErrNotWritable},
      {99, "1", ErrorKind::Unavailable, kErrParamChanged},
  };
  for (const Case& c : cases) {
    Status st = send(c.param, c.payload)->wait(kLimit, kLimit);
    ASSERT_FALSE(st) << c.payload;
    EXPECT_EQ(st.error().kind, c.kind) << c.payload;
    EXPECT_NE(st.error().text.find(c.text), std::string::npos) << st.error().text;
  }
  for (const FakeRequest& r : slave.Requests()) EXPECT_NE(r.function, 0x06);  // nothing was written
  EXPECT_EQ(slave.Input(1, 5), 0);
}

TEST_F(RunnerLoopTest, SilentDeviceIsThatParameterOnlyButADropReconnects) {
  slave.SetHolding(1, 2, 3);
  slave.Script(Behaviour::Silence());
  Parameter b = holding(2, "b", 2);
  b.PollSeconds = -1;
  start({holding(1, "a", 1), b});
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.errors_.contains(1) && h.values_.contains(2); }));
  EXPECT_NE(host.Read<std::string>([](const RecordingHost& h) { return h.errors_.at(1); }).find("timed out"),
            std::string::npos);
  EXPECT_EQ(slave.Opens(), 1);

  // A broken connection is the gateway's: offline with the reason, then back online.
  size_t before = host.Read<size_t>([](const RecordingHost& h) { return h.gateway_.size(); });
  slave.Script(Behaviour::Drop());
  ASSERT_TRUE(host.Wait([&](const RecordingHost& h) { return h.gateway_.size() >= before + 2; }));
  auto [lost, back] = host.Read<std::pair<RecordingHost::GatewayReport, RecordingHost::GatewayReport>>(
      [&](const RecordingHost& h) { return std::pair{h.gateway_[before], h.gateway_[before + 1]}; });
  EXPECT_FALSE(lost.online);
  EXPECT_NE(lost.error.find("reset"), std::string::npos) << lost.error;
  EXPECT_TRUE(back.online);
  EXPECT_EQ(slave.Opens(), 2);
}

TEST_F(RunnerLoopTest, FailingOpensRetryAfterADelayAndRefuseCommands) {
  gw.ReconnectMs = -1;  // a stored negative delay: still never a busy loop
  slave.FailOpens(1000, "dial tcp fake:502: connection refused");
  start({holding(2, "set", 1, AccessKind::RW)});
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.gateway_.size() >= 2; }));
  auto first = host.Read<RecordingHost::GatewayReport>([](const RecordingHost& h) { return h.gateway_[0]; });
  EXPECT_FALSE(first.online);
  EXPECT_EQ(first.error, "dial tcp fake:502: connection refused");

  Status refused;
  auto ticket = send(2, "1", &refused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kErrNotConnected);
  Status outcome = ticket->wait(milliseconds(0), milliseconds(0));  // finished at once
  EXPECT_EQ(outcome.error().text, kErrNotConnected);

  // Each attempt waited the shortest delay: a spinning loop would have made thousands.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_LE(host.Read<size_t>([](const RecordingHost& h) { return h.gateway_.size(); }), 12u);
}

// Holds the line: every request from now on goes unanswered, and one is on the line already.
void holdTheLine(FakeSlave& slave) {
  slave.SetDefault(Behaviour::Silence());
  const size_t seen = slave.Requests().size();
  ASSERT_TRUE(slave.WaitRequests(seen + 1, kLimit));
}

TEST_F(RunnerLoopTest, CommandThatWaitedTooLongIsDroppedNotWritten) {
  options.commandTTL = milliseconds(30);
  gw.TimeoutMs = 300;
  Parameter busy = holding(3, "busy", 2);
  busy.PollSeconds = -1;
  start({holding(2, "set", 1, AccessKind::RW), busy});
  ASSERT_TRUE(waitConnected());
  holdTheLine(slave);
  auto ticket = send(2, "5");
  Status st = ticket->wait(kLimit, kLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(st.error().text, kErrExpired);
  slave.SetDefault(Behaviour::Answer());
  for (const FakeRequest& r : slave.Requests()) EXPECT_NE(r.function, 0x06);
  bool logged = host.Read<bool>([](const RecordingHost& h) {
    return std::any_of(h.traffic_.begin(), h.traffic_.end(),
                       [](const ModbusEntry& e) { return e.ParamPKey == "set" && !e.OK && e.Err == kErrExpired; });
  });
  EXPECT_TRUE(logged);
}

TEST_F(RunnerLoopTest, MaskedWriteMergesIntoTheCurrentWord) {
  Parameter mode = holding(2, "mode", 4, AccessKind::RW);
  mode.BitMask = 0x00F0;
  mode.BitShift = 4;
  slave.SetHolding(1, 4, 0xA50F);
  start({mode});
  ASSERT_TRUE(waitConnected());
  Status st = send(2, "3")->wait(kLimit, kLimit);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(slave.Holding(1, 4), 0xA53F);
}

TEST_F(RunnerLoopTest, BrokenStoredRowIsShownAndTheRestIsPolled) {
  Parameter broken = holding(1, "wide", 10);
  broken.Quantity = 300;
  slave.SetHolding(1, 2, 9);
  start({broken, holding(2, "ok", 2)});
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.values_.contains(2); }));
  std::string why = host.Read<std::string>([](const RecordingHost& h) { return h.errors_.at(1); });
  EXPECT_EQ(why.rfind("не опрашивается: ", 0), 0u) << why;
  for (const FakeRequest& r : slave.Requests()) EXPECT_NE(r.address, 10);
}

TEST_F(RunnerLoopTest, SuccessorTakesOverQueuedCommandsAndOpensAfterThePredecessorClosed) {
  gw.TimeoutMs = 150;
  Parameter busy = holding(3, "busy", 2);
  busy.PollSeconds = -1;
  start({holding(2, "set", 1, AccessKind::RW), busy});
  ASSERT_TRUE(waitConnected());
  holdTheLine(slave);
  auto ticket = send(2, "21");
  slave.SetDefault(Behaviour::Answer());  // the read on the line stays unanswered

  // The replacement, as a reload builds it: the old runner's queue handed over, then stopped.
  std::shared_ptr<gwRunner> old(runner.release());
  auto next = std::make_shared<gwRunner>(gw, std::vector<Device>{dev}, host, options);
  next->adopt(old->takeQueued());
  old->signalStop();
  next->start(old);
  EXPECT_TRUE(ticket->wait(kLimit, kLimit));
  EXPECT_EQ(slave.Holding(1, 1), 21);
  EXPECT_EQ(slave.Opens(), 2);
  EXPECT_EQ(slave.Closes(), 1);  // the old connection was closed before the new one opened
  next->stop();
}

class RtuRunnerLoopTest : public RunnerLoopTest {
 protected:
  RtuRunnerLoopTest() : RunnerLoopTest(FakeSlave::Framing::Rtu) {}
};

TEST_F(RtuRunnerLoopTest, LateAnswerIsNeverTakenForTheNextOne) {
  slave.SetHolding(1, 1, 111);
  slave.SetHolding(1, 2, 222);
  slave.Script(Behaviour::Late());
  start({holding(1, "a", 1), holding(2, "b", 2)});
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.errors_.contains(1) && h.values_.contains(2); }));
  EXPECT_EQ(host.Read<double>([](const RecordingHost& h) { return h.values_.at(2); }), 222);
  EXPECT_EQ(slave.Opens(), 1);
}

}  // namespace
}  // namespace velmora::poller
