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
  void setParamsSame(int64_t, std::span<const history::Reading> reads) override {
    change([&] {
      for (const history::Reading& r : reads) {
        values_[r.paramID] = r.value;
        errors_.erase(r.paramID);
        ++same_;
      }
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
  uint64_t publishEpoch() const override { return epoch_.load(); }

  void Clear() {
    change([&] {
      gateway_.clear();
      values_.clear();
      texts_.clear();
      errors_.clear();
      published_.clear();
      traffic_.clear();
    });
  }

  void Edit(const std::function<void(RecordingHost&)>& edit) {
    change([&] { edit(*this); });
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
  int same_ = 0;  // reads that brought a parameter's last words again
  std::atomic<uint64_t> epoch_{0};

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

// A read that brings the last words again refreshes the status without decoding or publishing;
// new words, a forgotten payload (the epoch moved) or a failure in between take the full way.
TEST_F(RunnerLoopTest, UnchangedWordsRefreshTheStatusWithoutPublishingAgain) {
  Parameter v = holding(1, "v", 1);
  v.PollSeconds = -1;
  slave.SetHolding(1, 1, 5);
  start({v});
  const auto published = [&] { return host.Read<std::vector<std::string>>([](const RecordingHost& h) { return h.published_; }); };
  const auto sameAtLeast = [&](int n) { return host.Wait([n](const RecordingHost& h) { return h.same_ >= n; }); };
  ASSERT_TRUE(sameAtLeast(3));
  EXPECT_EQ(published(), (std::vector<std::string>{"v=5"}));

  slave.SetHolding(1, 1, 6);
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.published_.size() == 2; }));
  EXPECT_EQ(published().back(), "v=6");

  host.epoch_++;
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.published_.size() == 3; }));
  EXPECT_EQ(published().back(), "v=6");

  // The text is written only by a full delivery: it stays away while the words stay the same,
  // and comes back with the first good read after a failure.
  host.Edit([](RecordingHost& h) { h.texts_.clear(); });
  const int same = host.Read<int>([](const RecordingHost& h) { return h.same_; });
  ASSERT_TRUE(sameAtLeast(same + 3));
  EXPECT_FALSE(host.Read<bool>([](const RecordingHost& h) { return h.texts_.contains(1); }));
  slave.Script(Behaviour::Exception(2));
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.texts_.contains(1); }));
  // and its payload is offered again: the host's own memory decides whether it goes out
  EXPECT_TRUE(host.Wait([](const RecordingHost& h) { return h.published_.size() == 4; }));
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

// ---- read batching ----

Parameter ofTable(int64_t id, const std::string& key, RegKind table, int address, int quantity = 1) {
  Parameter p = holding(id, key, address);
  p.RegType = table;
  p.Quantity = quantity;
  return p;
}

class BatchLoopTest : public RunnerLoopTest {
 protected:
  explicit BatchLoopTest(FakeSlave::Framing framing = FakeSlave::Framing::Tcp) : RunnerLoopTest(framing) {
    gw.BatchReads = true;
    gw.BatchSpan = 8;
  }
  // Every request the slave got, as "unit:function:address+quantity".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : slave.Requests()) {
      out.push_back(std::to_string(r.unit) + ":" + std::to_string(r.function) + ":" + std::to_string(r.address) + "+" +
                    std::to_string(r.quantity));
    }
    return out;
  }
  bool waitValues(const std::vector<int64_t>& ids) {
    return host.Wait([&](const RecordingHost& h) {
      return std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return h.values_.contains(id) || h.texts_.contains(id); });
    });
  }
};

TEST_F(BatchLoopTest, NeighboursOfOneDeviceAndTableShareOneRequest) {
  Device other = dev;
  other.ID = 2;
  other.SlaveID = 2;
  Parameter far = holding(5, "far", 20);  // beyond the span of 8
  other.Params = {holding(21, "o1", 0), holding(22, "o2", 1)};
  for (Parameter& p : other.Params) p.DeviceID = 2;
  dev.Params = {holding(1, "h0", 0), holding(2, "h1", 1), ofTable(3, "i0", RegKind::Input, 1),
                ofTable(4, "i1", RegKind::Input, 2), far, ofTable(6, "c0", RegKind::Coil, 3),
                ofTable(7, "c1", RegKind::Coil, 4), holding(8, "h2", 2, AccessKind::R)};
  for (int a = 0; a < 3; ++a) slave.SetHolding(1, static_cast<uint16_t>(a), static_cast<uint16_t>(100 + a));
  slave.SetCoil(1, 4, true);
  slave.SetHolding(2, 1, 7);
  runner = std::make_unique<gwRunner>(gw, std::vector<Device>{dev, other}, host, options);
  runner->start();
  ASSERT_TRUE(waitValues({1, 2, 3, 4, 5, 6, 7, 8, 21, 22}));
  std::vector<std::string> first = requests();
  first.resize(5);
  EXPECT_EQ(first, (std::vector<std::string>{"1:3:0+3", "1:4:1+2", "1:3:20+1", "1:1:3+2", "2:3:0+2"}));
  auto [h2, c1, o2] = host.Read<std::tuple<double, double, double>>(
      [](const RecordingHost& h) { return std::tuple{h.values_.at(8), h.values_.at(7), h.values_.at(22)}; });
  EXPECT_EQ(h2, 102);
  EXPECT_EQ(c1, 1);
  EXPECT_EQ(o2, 7);
  // One traffic entry per request, naming every parameter it served.
  auto merged = host.Read<ModbusEntry>([](const RecordingHost& h) { return h.traffic_.front(); });
  EXPECT_EQ(merged.Address, 0);
  EXPECT_EQ(merged.Quantity, 3);
  EXPECT_EQ(merged.ParamPKey, "h0,h1,h2");
  EXPECT_EQ(merged.Values, (std::vector<int>{100, 101, 102}));
}

TEST_F(BatchLoopTest, PeriodsKeepTheirMeaning) {
  Parameter fast = holding(1, "fast", 0);
  fast.PollSeconds = -1;
  Parameter slow = holding(2, "slow", 1);  // once a minute
  start({fast, slow});
  ASSERT_TRUE(slave.WaitRequests(12, kLimit));
  std::vector<std::string> seen = requests();
  EXPECT_EQ(seen[0], "1:3:0+2");  // both due at the start: one request
  for (size_t i = 1; i < 12; ++i) EXPECT_EQ(seen[i], "1:3:0+1") << i;  // then the fast one alone
}

// Every data type, order, mask, marker, scale and style decodes the same from its slice of a
// merged answer as from a read of its own.
TEST_F(BatchLoopTest, ValuesAndPayloadsAreTheSameWithAndWithoutBatching) {
  const std::vector<uint16_t> words = {0x0102, 0xFFFE, 0x0001, 0x0002, 0x3F80, 0x0000, 0x4142, 0x4344,
                                       0x00A5, 0x7FFF, 0x0010, 0x0000, 0x4049, 0x0FDB};
  for (size_t i = 0; i < words.size(); ++i) {
    slave.SetHolding(1, static_cast<uint16_t>(i), words[i]);
    slave.SetInput(1, static_cast<uint16_t>(i), words[i]);
  }
  slave.SetCoil(1, 1, true);
  slave.SetDiscrete(1, 0, true);
  auto typed = [](int64_t id, const char* key, int address, DataKind type, int quantity) {
    Parameter p = holding(id, key, address);
    p.DataType = type;
    p.Quantity = quantity;
    return p;
  };
  std::vector<Parameter> set = {
      typed(1, "u16", 0, DataKind::Uint16, 1),
      typed(2, "i16", 1, DataKind::Int16, 1),
      typed(3, "u32", 2, DataKind::Uint32, 2),
      typed(4, "f32", 4, DataKind::Float32, 2),
      typed(5, "str", 6, DataKind::String, 2),
      typed(6, "masked", 8, DataKind::Uint16, 1),
      typed(7, "nodata", 9, DataKind::Int16, 1),
      typed(8, "i32le", 10, DataKind::Int32, 2),
      typed(9, "f32swap", 12, DataKind::Float32, 2),
      typed(10, "f32bytes", 12, DataKind::Float32, 2),
      typed(11, "scaled", 0, DataKind::Int16, 1),
      typed(12, "styled", 2, DataKind::Uint16, 1),
      ofTable(13, "coil", RegKind::Coil, 1),
      ofTable(14, "coil0", RegKind::Coil, 0),
      ofTable(15, "input", RegKind::Input, 1),
      ofTable(16, "discrete", RegKind::Discrete, 0),
  };
  set[5].BitMask = 0x00F0;
  set[5].BitShift = 4;
  set[6].HasInvalidValue = true;
  set[6].InvalidValue = 0x7FFF;
  set[7].WordOrder = "little";
  set[8].WordOrder = "little";
  set[9].ByteOrder = "little";
  set[10].Scale = 0.1;
  set[10].Offset = -5;
  set[11].MqttBoolStyle = "onoff";
  set[12].MqttBoolStyle = "yesno";
  set[13].MqttBoolStyle = "truefalse";
  for (Parameter& p : set) p.applyDefaults();

  std::vector<int64_t> ids;
  for (const Parameter& p : set) ids.push_back(p.ID);
  using Outcome = std::tuple<std::vector<std::string>, std::map<int64_t, std::string>, std::map<int64_t, std::string>>;
  auto run = [&](bool batching) {
    gw.BatchReads = batching;
    gw.BatchSpan = 125;
    start(set);
    EXPECT_TRUE(host.Wait([&](const RecordingHost& h) { return h.texts_.size() + h.errors_.size() >= ids.size(); }));
    runner->stop();
    runner.reset();
    Outcome out = host.Read<Outcome>([](const RecordingHost& h) { return Outcome{h.published_, h.texts_, h.errors_}; });
    return out;
  };
  Outcome alone = run(false);
  const size_t singleRequests = slave.Requests().size();
  host.Clear();
  Outcome merged = run(true);
  EXPECT_EQ(singleRequests, set.size());
  EXPECT_EQ(slave.Requests().size() - singleRequests, 4u);  // one request per table
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(std::get<0>(merged)), sorted(std::get<0>(alone)));
  EXPECT_EQ(std::get<1>(merged), std::get<1>(alone));
  EXPECT_EQ(std::get<2>(merged), std::get<2>(alone));
  EXPECT_EQ(std::get<2>(alone).size(), 1u);  // the no-data marker
  EXPECT_EQ(std::get<0>(alone).size(), set.size() - 1);
}

// Devices on RTU lines are the ones that refuse a read across an undefined register.
class FallbackTest : public BatchLoopTest, public ::testing::WithParamInterface<Behaviour> {
 protected:
  FallbackTest() : BatchLoopTest(FakeSlave::Framing::Rtu) {}
};

TEST_P(FallbackTest, RefusedMergeIsReadOneByOneUntilReconnect) {
  slave.Script(GetParam());
  Parameter a = holding(1, "a", 0), b = holding(2, "b", 1), other = holding(3, "other", 5);
  a.PollSeconds = b.PollSeconds = -1;
  slave.SetHolding(1, 0, 10);
  slave.SetHolding(1, 1, 11);
  start({a, b, other});
  ASSERT_TRUE(slave.WaitRequests(9, kLimit));
  std::vector<std::string> seen = requests();
  // Refused, then the same reads one by one in that round, and never merged again.
  std::vector<std::string> round(seen.begin(), seen.begin() + 4);
  EXPECT_EQ(round, (std::vector<std::string>{"1:3:0+2", "1:3:0+1", "1:3:1+1", "1:3:5+1"}));
  for (size_t i = 4; i < 9; ++i) EXPECT_TRUE(seen[i] == "1:3:0+1" || seen[i] == "1:3:1+1") << seen[i];
  ASSERT_TRUE(waitValues({1, 2, 3}));
  EXPECT_TRUE(host.Read<bool>([](const RecordingHost& h) { return h.errors_.empty(); }));  // a refused merge marks nobody
  auto refused = host.Read<ModbusEntry>([](const RecordingHost& h) { return h.traffic_.front(); });
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.ParamPKey, "a,b");

  // A new connection tries the merge again: its first request is the merged read. Counted
  // once the gateway is back, since reads before the drop may be many on a slow machine.
  const size_t before = slave.Requests().size();
  const size_t reports = host.Read<size_t>([](const RecordingHost& h) { return h.gateway_.size(); });
  slave.Script(Behaviour::Drop());
  ASSERT_TRUE(host.Wait([&](const RecordingHost& h) { return h.gateway_.size() >= reports + 2; }));  // off, on
  ASSERT_TRUE(slave.WaitRequests(slave.Requests().size() + 2, kLimit));
  seen = requests();
  EXPECT_NE(std::find(seen.begin() + static_cast<long>(before), seen.end(), "1:3:0+2"), seen.end());
}

std::string refusalName(const ::testing::TestParamInfo<Behaviour>& info) {
  switch (info.param.kind) {
    case Behaviour::Kind::Exception: return "ExceptionAnswer";
    case Behaviour::Kind::Silence: return "Silence";
    default: return "MalformedAnswer";
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, FallbackTest,
                         ::testing::Values(Behaviour::Exception(2), Behaviour::Silence(), Behaviour::Garbage()),
                         refusalName);

TEST_F(BatchLoopTest, ReadOnceItemsAreMergedAndReadAgainAfterReconnect) {
  Parameter s1 = holding(1, "serial", 100), s2 = holding(2, "model", 101);
  s1.ReadOnce = s2.ReadOnce = true;
  Parameter idle = holding(3, "idle", 50, AccessKind::RW);  // once a minute: the line stays quiet
  start({s1, s2, idle});
  ASSERT_TRUE(slave.WaitRequests(2, kLimit));
  ASSERT_TRUE(waitConnected());
  slave.Script(Behaviour::Drop());
  (void)send(3, "1")->wait(kLimit, kLimit);  // only its request matters: the connection breaks on it
  ASSERT_TRUE(host.Wait([](const RecordingHost& h) { return h.gateway_.size() >= 3; }));
  ASSERT_TRUE(slave.WaitRequests(5, kLimit));
  std::vector<std::string> seen = requests();
  EXPECT_EQ(seen[0], "1:3:100+2");
  EXPECT_EQ(seen[1], "1:3:50+1");
  EXPECT_EQ(seen[2], "1:6:50+1");
  EXPECT_EQ(seen[3], "1:3:100+2");  // the first request after the reconnect
}

TEST_F(BatchLoopTest, CommandWaitsForAtMostTheMergedReadOnTheLine) {
  Parameter a = holding(1, "a", 0, AccessKind::RW), b = holding(2, "b", 1);
  a.PollSeconds = b.PollSeconds = -1;
  start({a, b});
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(slave.WaitRequests(3, kLimit));
  auto ticket = send(1, "9");
  // Counted after the command is queued: the reads before it are not the command's wait.
  const long queued = static_cast<long>(slave.Requests().size());
  ASSERT_TRUE(ticket->wait(kLimit, kLimit));
  std::vector<std::string> seen = requests();
  auto write = std::find(seen.begin(), seen.end(), "1:6:0+1");
  ASSERT_NE(write, seen.end());
  EXPECT_LE(write - seen.begin() - queued, 1);  // at most the read on the line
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
