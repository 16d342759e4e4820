// End to end: the gateway manager's runner table, reloads, shutdown during a request, and the
// command queue while a runner is held up in a long request.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "poller/testrig.h"
#include "tests/support/modbus_slave.h"

namespace velmora::poller {
namespace {

using testrig::LogCapture;
using testrig::Rig;
using velmora::testing::ModbusSlave;
using velmora::testing::ScriptedSlave;
using velmora::testing::WaitFor;

Parameter holding(const std::string& key, int address, AccessKind access = AccessKind::R) {
  Parameter p;
  p.PKey = key;
  p.RegType = RegKind::Holding;
  p.Address = address;
  p.Access = access;
  return p;
}

// A Modbus TCP slave whose answers wait at a gate the test opens. It records the function
// code of every request.
class GatedSlave {
 public:
  GatedSlave() {
    slave_ = ScriptedSlave::Start(ScriptedSlave::Framing::Tcp, [this](const std::vector<uint8_t>& r) { return answer(r); });
  }
  ~GatedSlave() {
    Open();
    slave_.reset();
  }
  int Port() const { return slave_->Port(); }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once a request is waiting at the closed gate.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  std::vector<int> Functions() const {
    std::lock_guard lock(mu_);
    return functions_;
  }

 private:
  ScriptedSlave::Reply answer(const std::vector<uint8_t>& r) {
    std::unique_lock lock(mu_);
    held_ = !open_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    held_ = false;
    functions_.push_back(r[7]);
    if (r[7] == 0x06) return {r};  // a single-register write answers with its own request
    return {{r[0], r[1], 0, 0, 0, 5, r[6], 0x03, 2, 0, 1}};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool held_ = false;
  std::vector<int> functions_;
  std::unique_ptr<ScriptedSlave> slave_;
};

struct HeldRig {
  LogCapture logs;
  GatedSlave slave;
  Rig rig;
  int64_t gw = 0;
  int64_t cmdParam = 0;
  std::string tag;

  explicit HeldRig(int timeoutMs = 5000) {
    // A gap of 20 ms keeps every entry of a test inside the log's 2000-entry window.
    gw = rig.AddGateway({.port = slave.Port(), .timeoutMs = timeoutMs, .gapMs = 20});
    rig.AddParam(rig.AddDevice(gw, 1, "d"), holding("v", 1));
    // A writable parameter on a disabled device: written on command, never read.
    cmdParam = rig.AddParam(rig.AddDevice(gw, 2, "w", -1, false), holding("w", 2, AccessKind::RW));
    tag = "[gw " + std::to_string(gw) + "] ";
  }
};

TEST(ManagerTest, CommandsQueuedBehindLongReadGoFirstAndTheSixtyFifthIsDropped) {
  HeldRig h;
  h.slave.Close();
  h.rig.mgr().ReloadAll();
  ASSERT_TRUE(h.slave.WaitHeld());

  std::vector<std::shared_ptr<CommandTicket>> tickets;
  for (int i = 0; i < 64; ++i) {
    auto sent = h.rig.mgr().Submit(h.cmdParam, std::to_string(i));
    ASSERT_TRUE(sent) << i;
    tickets.push_back(sent->ticket);
  }
  auto full = h.rig.mgr().Submit(h.cmdParam, "64");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, kErrQueueFull);
  EXPECT_EQ(full.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(h.logs.Count(h.tag + "очередь команд переполнена"), 1);

  h.slave.Open();
  ASSERT_TRUE(WaitFor([&] { return h.slave.Functions().size() >= 66; }));
  std::vector<int> seen = h.slave.Functions();
  EXPECT_EQ(seen[0], 0x03);  // the held read
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(seen[i], 0x06) << "request " << i;
  EXPECT_EQ(seen[65], 0x03);  // reads resume once the queue is empty
  // In queue order: the last written value is the 64th command's.
  auto w = h.rig.Traffic("w");
  ASSERT_EQ(w.size(), 64u);
  EXPECT_EQ(w.front().Values, std::vector<int>{0});
  EXPECT_EQ(w.back().Values, std::vector<int>{63});
  for (auto& t : tickets) EXPECT_TRUE(t->wait(std::chrono::seconds(5), std::chrono::seconds(5)));
}

TEST(ManagerTest, StopAllWaitsForTheRequestInProgress) {
  HeldRig h;
  h.slave.Close();
  h.rig.mgr().ReloadAll();
  ASSERT_TRUE(h.slave.WaitHeld());
  std::atomic<bool> stopped = false;
  std::jthread stopper([&] {
    h.rig.mgr().StopAll();
    stopped = true;
  });
  EXPECT_FALSE(stopped);  // the read is still unanswered
  h.slave.Open();
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));
  auto v = h.rig.Traffic("v");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].OK);  // ended by its answer, not cut off
  EXPECT_EQ(h.rig.mgr().Command(h.cmdParam, "1").error().text, "шлюз устройства не запущен");
  EXPECT_EQ(h.logs.Count(h.tag + "переподключение"), 0);
}

TEST(ManagerTest, ReloadDoesNotWaitForABusyOldRunner) {
  HeldRig h;
  h.slave.Close();
  h.rig.mgr().ReloadAll();
  ASSERT_TRUE(h.slave.WaitHeld());
  h.rig.mgr().ReloadGateway(h.gw);  // returns while the old runner still waits for its answer
  ASSERT_TRUE(h.logs.WaitFor(h.tag + "reload: старый раннер не завершился за 3 сек (продолжаем)"));
  h.slave.Open();
  ASSERT_TRUE(h.logs.WaitFor(h.tag + "подключено к", 2));
  ASSERT_TRUE(h.rig.WaitRequests("v", 3));
  // A replaced runner's report (an earlier generation) never overwrites the current status.
  h.rig.mgr().setGatewayStatus(h.gw, 0, false, "stale");
  EXPECT_TRUE(h.rig.Gateway(h.gw)->Online);
  EXPECT_EQ(h.rig.Gateway(h.gw)->Error, "");
}

TEST(ManagerTest, ReloadingOneGatewayLeavesOthersPolling) {
  LogCapture logs;
  auto a = ModbusSlave::StartTcp();
  auto b = ModbusSlave::StartTcp();
  ASSERT_TRUE(a && b);
  Rig rig;
  int64_t gwA = rig.AddGateway({.port = a->Port()});
  int64_t gwB = rig.AddGateway({.port = b->Port()});
  int64_t pa = rig.AddParam(rig.AddDevice(gwA, 1, "a"), holding("pa", 1));
  int64_t devB = rig.AddDevice(gwB, 1, "b");
  int64_t pb = rig.AddParam(devB, holding("pb", 1, AccessKind::RW));
  rig.mgr().ReloadAll();
  const std::string tagA = "[gw " + std::to_string(gwA) + "] ";
  const std::string tagB = "[gw " + std::to_string(gwB) + "] ";
  ASSERT_TRUE(logs.WaitFor(tagB + "подключено к"));

  for (int i = 2; i <= 4; ++i) {
    rig.mgr().ReloadGateway(gwA);
    ASSERT_TRUE(logs.WaitFor(tagA + "подключено к", i));
  }
  ASSERT_TRUE(rig.WaitRequests("pb", 5));
  EXPECT_EQ(logs.Count(tagB + "подключено к"), 1);  // never restarted
  EXPECT_EQ(logs.Count(tagB + "переподключение"), 0);

  // Deleting gateway B: ReloadAll stops its runner (without waiting for it) and drops its
  // topics; a request it had on the line may still end.
  ASSERT_TRUE(rig.store().DeleteGateway(gwB));
  rig.mgr().ReloadAll();
  ASSERT_TRUE(rig.WaitRequests("pa", 3));
  const int64_t lastB = rig.LastID("pb");
  ASSERT_TRUE(rig.WaitRequests("pa", 5));
  EXPECT_EQ(rig.LastID("pb"), lastB);
  rig.PublishCommand("test/b/pb/set", "9");
  rig.Flush();
  EXPECT_EQ(b->Writes(), 0);
  EXPECT_TRUE(rig.Gateway(gwB).has_value());  // its last status stays
  // Its bus figures and the history of its parameters go with it, also what the request it
  // still had on the line reported after the deletion; the other's stay.
  const auto bGone = [&] {
    diag::Snapshot figures = rig.mgr().Diag().Take(std::chrono::steady_clock::now());
    return rig.mgr().ValueHistory().Get(pb).hour.empty() &&
           std::none_of(figures.gateways.begin(), figures.gateways.end(),
                        [&](const diag::Figures& g) { return g.id == gwB; }) &&
           std::none_of(figures.devices.begin(), figures.devices.end(),
                        [&](const diag::Figures& d) { return d.id == devB; });
  };
  EXPECT_TRUE(WaitFor(bGone));
  EXPECT_FALSE(rig.mgr().ValueHistory().Get(pa).hour.empty());
}

// The status answer reads the table in groups, letting go of the lock in between: more
// parameters than several groups hold, each seen exactly once with its own status.
TEST(ManagerTest, EachParamStatusVisitsEveryParameterOnce) {
  Rig rig;
  constexpr int64_t kParams = 150;
  for (int64_t id = 1; id <= kParams; ++id) {
    rig.mgr().setParamOK(id % 7, id, static_cast<double>(id), false, std::to_string(id));
  }
  std::multiset<int64_t> seen;
  rig.mgr().EachParamStatus([&](const ParamStatus& s) {
    seen.insert(s.ParamID);
    EXPECT_EQ(s.Text, std::to_string(s.ParamID));
    EXPECT_EQ(s.DeviceID, s.ParamID % 7);
  });
  EXPECT_EQ(seen.size(), static_cast<size_t>(kParams));
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), static_cast<size_t>(kParams));
}

TEST(ManagerTest, IdleGatewayStillPerformsCommands) {
  LogCapture logs;
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  Rig rig;
  EXPECT_TRUE(rig.mgr().Snapshot().gateways.empty());
  EXPECT_TRUE(rig.mgr().Snapshot().params.empty());
  int64_t gw = rig.AddGateway({.port = slave->Port()});
  int64_t id = rig.AddParam(rig.AddDevice(gw, 1, "d", -1, false), holding("x", 3, AccessKind::RW));
  rig.mgr().ReloadAll();
  const std::string tag = "[gw " + std::to_string(gw) + "] ";
  ASSERT_TRUE(logs.WaitFor(tag + "pollLoop: 0 включённых параметров — шина простаивает"));
  ASSERT_TRUE(rig.mgr().Command(id, "5"));
  ASSERT_TRUE(WaitFor([&] { return slave->Writes() == 1; }));
  EXPECT_EQ(slave->Holding(3), 5);
  EXPECT_EQ(slave->Requests(), 1);  // nothing is read
}

// The new runner of an edited serial gateway opens the port only once the old one closed it.
TEST(ManagerTest, SerialGatewayEditNeverFindsItsPortBusy) {
  LogCapture logs;
  auto slave = ModbusSlave::StartRtu();
  ASSERT_TRUE(slave);
  Rig rig;
  int64_t gw = rig.AddGateway({.connType = ConnKind::Serial, .serialDevice = slave->Device()});
  rig.AddParam(rig.AddDevice(gw, 1, "s", -1), holding("v", 1));
  rig.mgr().ReloadAll();
  const std::string tag = "[gw " + std::to_string(gw) + "] ";
  ASSERT_TRUE(logs.WaitFor(tag + "подключено к " + slave->Device()));
  for (int i = 2; i <= 4; ++i) {
    rig.mgr().ReloadGateway(gw);
    ASSERT_TRUE(logs.WaitFor(tag + "подключено к", i));
  }
  EXPECT_EQ(logs.Count("busy"), 0);
  EXPECT_EQ(logs.Count(tag + "подключение не удалось"), 0);
}

// After every connection the broker holds every current value again: values read while it was
// away, values read only once, and the same values on the topics of a new base topic.
TEST(ManagerTest, BrokerHoldsTheTruthAfterEveryConnection) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  slave->SetHolding(1, 5);
  slave->SetHolding(2, 7);
  Rig rig;
  int64_t gw = rig.AddGateway({.port = slave->Port()});
  int64_t dev = rig.AddDevice(gw, 1, "d", -1);
  int64_t v = rig.AddParam(dev, holding("v", 1));
  Parameter once = holding("once", 2);
  once.ReadOnce = true;
  rig.AddParam(dev, once);
  rig.mgr().ReloadAll();
  ASSERT_TRUE(rig.WaitMessages("test/d/v", 1));
  ASSERT_TRUE(rig.WaitMessages("test/d/once", 1));

  rig.broker().Stop();
  ASSERT_TRUE(WaitFor([&] { return rig.mqtt().Status().state != "online"; }, std::chrono::seconds(30)));
  slave->SetHolding(1, 6);
  ASSERT_TRUE(rig.WaitParam(v, [](const ParamStatus& s) { return s.Value == 6; }));
  ASSERT_TRUE(rig.broker().Start());  // a fresh broker: it holds nothing retained
  ASSERT_TRUE(WaitFor([&] { return rig.mqtt().Status().state == "online"; }, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitFor([&] { return rig.Retained("test/d/v") == "6"; }));
  EXPECT_EQ(rig.Retained("test/d/once"), "7");

  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = rig.brokerPort();
  cfg.BaseTopic = "moved";
  cfg.ClientID = "poller-test";
  cfg.Enabled = true;
  rig.mqtt().Apply(cfg);
  rig.mgr().refreshSubscriptions();
  ASSERT_TRUE(WaitFor([&] { return rig.Retained("moved/d/once") == "7"; }));
  EXPECT_EQ(rig.Retained("moved/d/v"), "6");
}

// The watchdog's view: a runner with cyclic reads that has reported nothing for longer than its
// schedule allows is stalled; one with nothing cyclic to read may be silent for ever.
TEST(ManagerTest, StalledRunnersAreThoseSilentBeyondTheirSchedule) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  Rig rig;
  int64_t polled = rig.AddGateway({.port = slave->Port()});
  rig.AddParam(rig.AddDevice(polled, 1, "p", 30), holding("v", 1));
  int64_t idle = rig.AddGateway({.port = slave->Port()});
  Parameter once = holding("once", 2);
  once.ReadOnce = true;
  rig.AddParam(rig.AddDevice(idle, 1, "i", 30), once);
  rig.mgr().ReloadAll();
  ASSERT_TRUE(WaitFor([&] { return rig.Gateway(polled) && rig.Gateway(polled)->Online; }));
  const auto now = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  EXPECT_TRUE(rig.mgr().Stalled(now, seconds(0)).empty());
  // 30 s period + 300 ms time-out + 100 ms reconnect + 10 s grace: silent for 41 s is too long.
  EXPECT_TRUE(rig.mgr().Stalled(now + seconds(35), seconds(10)).empty());
  EXPECT_EQ(rig.mgr().Stalled(now + seconds(41), seconds(10)), std::vector<int64_t>{polled});
}

}  // namespace
}  // namespace velmora::poller
