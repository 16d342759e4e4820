/*
 * Unit tests for the traffic log. They cover trimming to capacity with growing ids, Snapshot
 * filtering with since and limit, and subscriber queues that refuse entries when full. They also
 * check that subscribers see only entries matching their filter, and that cancel wakes a blocked
 * consumer. The last two check the JSON form, which leaves out empty members, and the shape of the
 * time stamp.
 */
#include "poller/modbuslog.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"

namespace velmora::poller {
namespace {

// Leaves ID and Ts unset so that Append fills them in.
ModbusEntry entry(int64_t gw, int64_t dev) {
  ModbusEntry e;
  e.GatewayID = gw;
  e.DeviceID = dev;
  e.Op = "read";
  e.RegType = "holding";
  return e;
}

std::vector<int64_t> ids(const std::vector<ModbusEntry>& list) {
  std::vector<int64_t> out;
  for (const auto& e : list) out.push_back(e.ID);
  return out;
}

TEST(ModbusLogTest, KeepsNewestEntriesWithGrowingIds) {
  ModbusLog log(2000);
  // 2001 appends into a capacity of 2000 drop id 1, so ids 2 to 2001 are held.
  for (int i = 0; i < 2001; ++i) log.Append(entry(1, 1));
  auto all = log.Snapshot({}, 0, 0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().ID, 2);
  EXPECT_EQ(all.back().ID, 2001);
  // Ts was empty on input, so a non-empty value shows that Append stamped it.
  EXPECT_FALSE(all.front().Ts.empty());
  // Nothing newer than the newest id: an empty list, not an absent one.
  EXPECT_TRUE(log.Snapshot({}, 2001, 0).empty());
}

TEST(ModbusLogTest, SnapshotFiltersAndLimits) {
  ModbusLog log(100);
  // ids 1..12: gateways alternate 3 and 4, devices cycle 7, 8, 9.
  for (int i = 0; i < 12; ++i) log.Append(entry(i % 2 == 0 ? 3 : 4, 7 + i % 3));
  struct Case {
    mbFilter filter;
    int64_t since;
    int limit;
    std::vector<int64_t> want;
  };
  // Worked case: device 8 appears at i = 1, 4, 7, 10, which are ids 2, 5, 8, 11. Gateway 3 (even
  // i) keeps only i = 4 and 10, giving ids 5 and 11.
  const Case cases[] = {
      {{3, 0}, 0, 0, {1, 3, 5, 7, 9, 11}},   // a gateway filter alone matches all its devices
      {{0, 7}, 0, 0, {1, 4, 7, 10}},         // device filter alone
      {{0, 7}, 0, 2, {7, 10}},               // the newest `limit`, still oldest first
      {{3, 8}, 0, 0, {5, 11}},               // both
      {{0, 0}, 9, 0, {10, 11, 12}},          // since
      {{0, 0}, 9, 10, {10, 11, 12}},         // limit above the count
      {{5, 0}, 0, 0, {}},                    // nothing matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(log.Snapshot(c.filter, c.since, c.limit)), c.want)
        << "gw=" << c.filter.gatewayID << " dev=" << c.filter.deviceID << " since=" << c.since;
  }
}

TEST(ModbusLogTest, FullSubscriberMissesEntriesUntilItDrains) {
  ModbusLog log(100);
  // A buffer of 2, so the third append already finds the queue full.
  auto sub = log.Subscribe({}, 2);
  for (int i = 0; i < 5; ++i) log.Append(entry(1, 1));  // ids 1..5; 3..5 do not fit
  EXPECT_EQ(sub.queue->PopFor(std::chrono::milliseconds(0))->ID, 1);
  EXPECT_EQ(sub.queue->PopFor(std::chrono::milliseconds(0))->ID, 2);
  // A 0 ms wait returns at once: both held entries are taken, and ids 3 to 5 were refused.
  EXPECT_FALSE(sub.queue->PopFor(std::chrono::milliseconds(0)).has_value());
  log.Append(entry(1, 1));
  // Draining made room again, so the next entry, id 6, is accepted.
  EXPECT_EQ(sub.queue->PopFor(std::chrono::milliseconds(0))->ID, 6);
  // Missed entries stay readable from the log itself.
  EXPECT_EQ(ids(log.Snapshot({}, 2, 0)), (std::vector<int64_t>{3, 4, 5, 6}));
  sub.cancel();
}

TEST(ModbusLogTest, SubscriberSeesOnlyMatchingEntries) {
  ModbusLog log(100);
  // A buffer of 0 selects the default of 256.
  auto sub = log.Subscribe({0, 7}, 0);
  // This entry fails the device filter but still takes id 1, so the matching one gets id 2.
  log.Append(entry(1, 8));
  log.Append(entry(1, 7));
  auto got = sub.queue->PopFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 2);
  EXPECT_FALSE(sub.queue->PopFor(std::chrono::milliseconds(0)).has_value());
  sub.cancel();
}

TEST(ModbusLogTest, CancelClosesQueueAndWakesWaitingConsumer) {
  ModbusLog log(100);
  auto sub = log.Subscribe({}, 0);
  std::optional<ModbusEntry> got;
  std::thread consumer([&] { got = sub.queue->PopFor(std::chrono::seconds(30)); });
  sub.cancel();
  consumer.join();  // would hang for 30 s if cancel did not wake it
  EXPECT_FALSE(got.has_value());
  // True only because the queue is both closed and empty.
  EXPECT_TRUE(sub.queue->closed());
  // The subscriber was removed by cancel, so this append pushes nothing to it.
  log.Append(entry(1, 1));
  EXPECT_FALSE(sub.queue->PopFor(std::chrono::milliseconds(0)).has_value());
  sub.cancel();  // a second call is harmless
}

TEST(ModbusLogTest, JsonLeavesOutEmptyMembers) {
  // Device 0, no values and no names, so those keys must be absent. err is set, so it must appear.
  ModbusEntry failed = entry(2, 0);
  failed.ID = 5;
  failed.Ts = "2026-01-02T03:04:05.006";
  failed.SlaveID = 3;
  failed.Address = 16;
  failed.Quantity = 1;
  failed.Err = "request timed out";
  failed.DurMs = 1000;
  core::JsonWriter w1;
  WriteModbusEntry(w1, failed);
  EXPECT_EQ(w1.str(),
            R"({"id":5,"ts":"2026-01-02T03:04:05.006","gatewayId":2,"slaveId":3,"op":"read",)"
            R"("regType":"holding","address":16,"quantity":1,"ok":false,"err":"request timed out","durMs":1000})");

  ModbusEntry good = failed;
  good.DeviceID = 9;
  good.Err.clear();
  good.OK = true;
  good.Values = {215};
  good.DurMs = 2;
  good.ParamPKey = "temp";
  good.ParamName = "Температура";
  good.DeviceName = "Котёл";
  core::JsonWriter w2;
  WriteModbusEntry(w2, good);
  EXPECT_EQ(w2.str(),
            R"({"id":5,"ts":"2026-01-02T03:04:05.006","gatewayId":2,"deviceId":9,"slaveId":3,"op":"read",)"
            R"("regType":"holding","address":16,"quantity":1,"values":[215],"ok":true,"durMs":2,)"
            R"("paramPKey":"temp","paramName":"Температура","deviceName":"Котёл"})");
}

TEST(ModbusLogTest, StampHasMillisecondsAndNoZone) {
  std::string ts = TrafficStamp(std::chrono::system_clock::now());
  // 19 characters of date and time, a dot and 3 digits make 23, with no zone suffix.
  ASSERT_EQ(ts.size(), 23u) << ts;
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
}

}  // namespace
}  // namespace velmora::poller
