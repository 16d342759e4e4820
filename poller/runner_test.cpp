/*
 * Tests the poll scheduler, the building of poll lists from devices, the plan log line, gateway
 * URL and parity parsing, and the sorting of errors into device-level and connection-level ones.
 * The scheduler tests drive a hand-made clock: next(now) gives the index of the item to read, or
 * -1 with a wait, and done(index, now) records when that read ended, which sets when the item is
 * due again. The other tests build Device and Parameter values in memory and check the plain
 * values that the helpers return.
 */
#include "poller/runner.h"

#include <gtest/gtest.h>

namespace velmora::poller {
namespace {

using Clock = Scheduler::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Items that only need a period; the scheduler never looks at the records.
std::vector<pollItem> periods(std::initializer_list<int> secs) {
  std::vector<pollItem> items;
  // Both record pointers are left null and only the period is set, so these items can go to the
  // scheduler but must not go to buildPollLists or planLine.
  for (int s : secs) items.push_back({nullptr, nullptr, s});
  return items;
}

// Item 0 ends at 30 ms and is due again at 5030 ms. After the third read, at 90 ms, about 4.9 s
// remain, so the wait is capped at kMaxWait. At 5027 ms only 3 ms remain, so the wait is raised to
// kMinWait.
TEST(SchedulerTest, AllDueAtStartAreReadInListOrder) {
  const Clock::time_point t0{};
  Scheduler s(periods({5, 5, 60}), t0);
  Clock::time_point now = t0;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    auto pick = s.next(now);
    ASSERT_GE(pick.index, 0);
    order.push_back(pick.index);
    now += milliseconds(30);  // the read and the gap
    s.done(pick.index, now);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Nothing due: wait until the first comes due again, 5 s after its read ended.
  auto pick = s.next(now);
  EXPECT_EQ(pick.index, -1);
  EXPECT_EQ(pick.wait, Scheduler::kMaxWait);
  now = t0 + milliseconds(30) + seconds(5) - milliseconds(3);
  EXPECT_EQ(s.next(now).wait, Scheduler::kMinWait);  // never shorter than 10 ms
  now += milliseconds(3);
  EXPECT_EQ(s.next(now).index, 0);
}

// The single item is due at 1000 ms. At 0 ms the 1000 ms left is capped to 500. At 700 ms the 300
// ms left passes through unchanged. At 995 ms the 5 ms left is raised to 10. An empty list never
// picks an item and waits the maximum.
TEST(SchedulerTest, WaitIsClampedBetween10And500Milliseconds) {
  const Clock::time_point t0{};
  Scheduler s(periods({1}), t0);
  s.done(0, t0);  // due again at t0 + 1 s
  struct Case {
    milliseconds at;
    milliseconds wait;
  };
  for (Case c : {Case{milliseconds(0), milliseconds(500)}, Case{milliseconds(700), milliseconds(300)},
                 Case{milliseconds(995), milliseconds(10)}}) {
    auto pick = s.next(t0 + c.at);
    EXPECT_EQ(pick.index, -1);
    EXPECT_EQ(pick.wait, c.wait) << c.at.count();
  }
  Scheduler empty(periods({}), t0);
  EXPECT_EQ(empty.next(t0).index, -1);
  EXPECT_EQ(empty.next(t0).wait, Scheduler::kMaxWait);
}

TEST(SchedulerTest, ContinuousItemYieldsToOlderDueItem) {
  // A period -1 next to 10 s: the continuous item is read back to back, yet the 10 s item is
  // still read once due, because its due time is older than the continuous item's.
  const Clock::time_point t0{};
  Scheduler s(periods({-1, 10}), t0);
  Clock::time_point now = t0;
  std::vector<int> order;
  for (int i = 0; i < 4000; ++i) {
    auto pick = s.next(now);
    ASSERT_GE(pick.index, 0) << "the continuous item is always due";
    order.push_back(pick.index);
    now += milliseconds(5);
    s.done(pick.index, now);
  }
  int slowReads = 0;
  for (int idx : order) slowReads += idx == 1;
  // 4000 reads of 5 ms = 20 s: read at start, at ~10 s and at ~20 s.
  EXPECT_GE(slowReads, 2);
  EXPECT_LE(slowReads, 3);
  // Both items are due at t0, so list order picks item 0 first. After that, item 1's due time of
  // t0 is older than item 0's new one, so item 1 is read second.
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[1], 1);
}

TEST(SchedulerTest, EqualDueTimesGoByListOrder) {
  const Clock::time_point t0{};
  Scheduler s(periods({2, 1, 2}), t0);
  // Every item is due at t0, so the three next() calls return 0, 1 and 2 in turn. Each done(…, t0)
  // sets that item due one period after t0.
  for (int i = 0; i < 3; ++i) s.done(s.next(t0).index, t0);  // due at 2 s, 1 s, 2 s
  EXPECT_EQ(s.next(t0 + seconds(3)).index, 1);               // earliest due first
  s.done(1, t0 + seconds(3));
  EXPECT_EQ(s.next(t0 + seconds(3)).index, 0);  // 0 and 2 both due at 2 s: list order
}

Device device(const std::string& name, bool enabled, int pollSec, std::vector<Parameter> params) {
  Device d;
  d.Name = name;
  d.Enabled = enabled;
  d.PollSeconds = pollSec;
  d.Params = std::move(params);
  // Defaults are applied after the test's fields are set, so a period of 0 here (as on "plain")
  // comes out as the model's default (5 s in the test below).
  d.applyDefaults();
  for (Parameter& p : d.Params) p.applyDefaults();
  return d;
}

Parameter param(const std::string& key, int address, int pollSec, bool enabled = true, bool once = false) {
  Parameter p;
  p.PKey = key;
  p.Address = address;
  p.PollSeconds = pollSec;
  p.Enabled = enabled;
  p.ReadOnce = once;
  return p;
}

// Kept out of the lists: the disabled parameter "off", the disabled device "off", the far device
// with slave 248, and tooLong with quantity 126. "sn" is ReadOnce, so it goes to the once list
// with period 0. A parameter period of 0 inherits the device's period: -1 for boiler/t and 5 for
// plain/y.
TEST(PollListsTest, SkipsDisabledAndBrokenRowsAndPicksPeriods) {
  Parameter tooLong = param("long", 0x30, 0);
  tooLong.Quantity = 126;
  Device farAway = device("far", true, 5, {param("z", 1, 0)});
  farAway.SlaveID = 248;
  std::vector<Device> devices = {
      device("boiler", true, -1,
             {param("t", 0x10, 0), param("p", 0x11, 30), param("off", 0x12, 0, false), param("sn", 0x20, 0, true, true),
              tooLong}),
      device("off", false, 5, {param("x", 1, 0)}),
      farAway,
      device("plain", true, 0, {param("y", 0xABCD, 0)}),
  };
  std::vector<pollItem> once, cyclic;
  buildPollLists(devices, once, cyclic);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].par->PKey, "sn");
  EXPECT_EQ(once[0].pollSec, 0);
  ASSERT_EQ(cyclic.size(), 3u);
  EXPECT_EQ(cyclic[0].pollSec, -1);  // the device's continuous period
  EXPECT_EQ(cyclic[1].pollSec, 30);  // its own period
  EXPECT_EQ(cyclic[2].pollSec, 5);   // the device default
  // Each listed item shows as device/key@address (four uppercase hex digits)/period. The cyclic
  // count comes first, then the once count.
  EXPECT_EQ(planLine(4, once, cyclic),
            "[gw 4] pollLoop: 3 циклических + 1 одноразовых параметров "
            "[boiler/t@0x0010/-1s, boiler/p@0x0011/30s, plain/y@0xABCD/5s]");
}

// Of ten cyclic parameters only k0..k7 are named, and an ellipsis follows the eighth. When nothing
// is enabled, the line says instead that the bus is idle.
TEST(PollListsTest, PlanLineListsEightItemsThenEllipsis) {
  std::vector<Parameter> params;
  for (int i = 0; i < 10; ++i) params.push_back(param("k" + std::to_string(i), i, 5));
  std::vector<Device> devices = {device("d", true, 5, params)};
  std::vector<pollItem> once, cyclic;
  buildPollLists(devices, once, cyclic);
  std::string line = planLine(1, once, cyclic);
  EXPECT_NE(line.find("d/k7@0x0007/5s, …]"), std::string::npos) << line;
  EXPECT_EQ(line.find("k8"), std::string::npos);

  std::vector<Device> idle = {device("d", false, 5, params)};
  once.clear();
  cyclic.clear();
  buildPollLists(idle, once, cyclic);
  EXPECT_EQ(planLine(1, once, cyclic), "[gw 1] pollLoop: 0 включённых параметров — шина простаивает");
}

TEST(GatewayURLTest, ConnectionKinds) {
  struct Case {
    std::string connType, host, serial;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"serial", "h", " /dev/ttyUSB0 \t", 1, "rtu:///dev/ttyUSB0"},
      {"tcpnative", "10.0.0.5", "", 502, "tcp://10.0.0.5:502"},
      {"tcp", "gw.local", "", 4196, "rtuovertcp://gw.local:4196"},
      {"whatever", "gw", "", 1, "rtuovertcp://gw:1"},
  };
  for (const Case& c : cases) {
    Gateway g;
    g.ConnType = ParseConnKind(c.connType);
    g.Host = c.host;
    g.Port = c.port;
    g.SerialDevice = c.serial;
    EXPECT_EQ(gatewayURL(g), c.want);
  }
}

TEST(GatewayURLTest, ParityRule) {
  using modbus::Parity;
  const std::pair<std::string, Parity> cases[] = {
      {"e", Parity::Even}, {"E", Parity::Even}, {"o", Parity::Odd}, {"O", Parity::Odd},
      {"N", Parity::None}, {"", Parity::None},  {"Even", Parity::None}, {"ODD", Parity::None},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parityOf(text), want) << text;
}

TEST(ErrorLevelTest, MarkersMakeAnErrorDeviceLevelInAnyCase) {
  // Each marker is upper-cased and wrapped in other text and is still recognised, so matching
  // ignores case and finds the marker anywhere in the message.
  for (std::string_view marker : DeviceLevelMarkers()) {
    std::string upper(marker);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(isDeviceLevelErr(Error{"read: " + upper + " (detail)"})) << marker;
  }
  // What the client says when the connection itself is gone.
  const char* gateway[] = {
      "connection reset by peer", "unknown protocol identifier", "broken pipe", "connection closed by peer",
      "connection not open",
  };
  for (const char* text : gateway) EXPECT_FALSE(isDeviceLevelErr(Error{text})) << text;
}

}  // namespace
}  // namespace velmora::poller
