// The collection of records: a request moves its gateway's and its device's counters, the
// connection reports count reconnects and failed attempts, a reset starts the "since reset"
// figures of one gateway only, and the busy share is measured over the time that has passed.
#include "diag/diagnostics.h"

#include <gtest/gtest.h>

#include "modbus/errors.h"

namespace velmora::diag {
namespace {

using namespace std::chrono_literals;
using Clock = Diagnostics::Clock;

const Figures* find(const std::vector<Figures>& all, int64_t id) {
  for (const Figures& f : all) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  const Clock::time_point t0 = Clock::time_point(1h);
  Diagnostics d{t0};
  const std::string timeout = modbus::FaultError(modbus::Fault::Timeout).text;
};

TEST_F(DiagnosticsTest, RequestMovesItsGatewayAndItsDeviceOnly) {
  d.Describe(1, "Котельная", true, {{10, "Котёл"}, {11, "Счётчик"}});
  d.Describe(2, "TCP", false, {{20, "ПЛК"}});
  d.Request({1, 10, true, "", 12, 3}, t0 + 1s);
  d.Request({1, 10, false, timeout, 1000, -1}, t0 + 2s);
  d.Request({1, 11, true, "", 8, -1}, t0 + 3s);
  Snapshot s = d.Take(t0 + 4s);
  ASSERT_EQ(s.gateways.size(), 2u);
  ASSERT_EQ(s.devices.size(), 3u);
  const Figures* g1 = find(s.gateways, 1);
  EXPECT_EQ(g1->name, "Котельная");
  EXPECT_EQ(g1->total.requests, 3u);
  EXPECT_EQ(g1->total.timeouts, 1u);
  EXPECT_EQ(g1->rtt.samples, 2u);  // the time-out is no round trip
  EXPECT_EQ(g1->rtt.max, 12u);
  EXPECT_EQ(g1->lag.samples, 1u);
  EXPECT_EQ(g1->lag.max, 3u);
  const Figures* d10 = find(s.devices, 10);
  EXPECT_EQ(d10->gatewayID, 1);
  EXPECT_EQ(d10->total.requests, 2u);
  EXPECT_EQ(d10->total.answers, 1u);
  EXPECT_EQ(find(s.devices, 11)->total.requests, 1u);
  EXPECT_EQ(find(s.gateways, 2)->total.requests, 0u);
  EXPECT_EQ(find(s.devices, 20)->total.requests, 0u);
}

// Editing the configuration for a long time must not make the records pile up.
TEST_F(DiagnosticsTest, DeletedDevicesAndGatewaysAreDropped) {
  d.Describe(1, "A", false, {{10, "a"}, {11, "b"}});
  d.Describe(2, "B", false, {{20, "c"}});
  d.Describe(1, "A", false, {{11, "b"}, {12, "new"}});  // 10 deleted, 12 added
  Snapshot s = d.Take(t0);
  EXPECT_EQ(find(s.devices, 10), nullptr);
  EXPECT_NE(find(s.devices, 11), nullptr);
  EXPECT_NE(find(s.devices, 12), nullptr);
  d.Forget(1);
  s = d.Take(t0);
  EXPECT_EQ(find(s.gateways, 1), nullptr);
  ASSERT_EQ(s.devices.size(), 1u);  // only the other gateway's
  EXPECT_EQ(s.devices[0].id, 20);
}

TEST_F(DiagnosticsTest, ConnectionReportsCountReconnectsAndFailedAttempts) {
  // Fails twice, connects, loses the line (no failure of an attempt), connects again.
  for (bool online : {false, false, true, false, true}) d.GatewayState(5, online);
  Figures g = d.Take(t0).gateways.at(0);
  EXPECT_EQ(g.total.connectFailures, 2u);
  EXPECT_EQ(g.total.reconnects, 1u);
}

TEST_F(DiagnosticsTest, LastHeardFollowsRequestsAndConnectionAttempts) {
  EXPECT_EQ(d.LastHeard(1), std::nullopt);
  d.Describe(1, "A", false, {{10, "a"}}, t0);
  EXPECT_EQ(d.LastHeard(1), t0);
  d.GatewayState(1, false, t0 + 3s);
  EXPECT_EQ(d.LastHeard(1), t0 + 3s);
  d.Request({1, 10, true, "", 5, -1}, t0 + 7s);
  EXPECT_EQ(d.LastHeard(1), t0 + 7s);
}

TEST_F(DiagnosticsTest, ResetOfOneGatewayLeavesTheOthersAndTheTotals) {
  d.Describe(1, "A", false, {{10, "a"}});
  d.Describe(2, "B", false, {{20, "b"}});
  d.Request({1, 10, true, "", 5, -1}, t0 + 1s);
  d.Request({2, 20, true, "", 5, -1}, t0 + 1s);
  d.Reset(1, t0 + 10s);
  d.Request({1, 10, false, timeout, 1000, -1}, t0 + 11s);
  Snapshot s = d.Take(t0 + 20s);
  const Figures* g1 = find(s.gateways, 1);
  EXPECT_EQ(g1->total.requests, 2u);
  EXPECT_EQ(g1->sinceReset.requests, 1u);
  EXPECT_EQ(g1->sinceReset.timeouts, 1u);
  EXPECT_DOUBLE_EQ(g1->secondsSinceReset, 10.0);
  EXPECT_EQ(g1->rtt.samples, 0u);  // the window starts anew with the reset
  EXPECT_EQ(find(s.devices, 10)->sinceReset.requests, 1u);
  EXPECT_EQ(find(s.gateways, 2)->sinceReset.requests, 1u);
  EXPECT_EQ(find(s.devices, 20)->sinceReset.requests, 1u);
  d.Reset(0, t0 + 30s);
  s = d.Take(t0 + 30s);
  EXPECT_EQ(find(s.gateways, 2)->sinceReset.requests, 0u);
  EXPECT_EQ(find(s.gateways, 2)->total.requests, 1u);
}

TEST_F(DiagnosticsTest, BusyShareOfASharedLineOverTheTimeThatPassed) {
  d.Describe(1, "RS-485", true, {});
  d.Describe(2, "TCP", false, {});
  // 30 s of requests in the first minute: half the line's time.
  for (int i = 0; i < 30; ++i) d.Request({1, 0, true, "", 1000, -1}, t0 + std::chrono::seconds(i));
  for (int i = 0; i < 30; ++i) d.Request({2, 0, true, "", 1000, -1}, t0 + std::chrono::seconds(i));
  Snapshot s = d.Take(t0 + 60s);
  EXPECT_NEAR(find(s.gateways, 1)->busyShare, 0.5, 1e-9);
  EXPECT_EQ(find(s.gateways, 2)->busyShare, 0.0);  // not measured for Modbus TCP
  // Ten minutes on and quiet: those requests are out of the five-minute view.
  EXPECT_EQ(d.Take(t0 + 10min).gateways.at(0).busyShare, 0.0);
}

TEST_F(DiagnosticsTest, CommandsQueuedAndEnded) {
  d.CommandQueued(1, 10);
  d.CommandQueued(1, 10);
  d.CommandEnded(1, 10, CommandEnd::Written, true);
  d.CommandEnded(1, 10, CommandEnd::Refused, false);
  d.CommandEnded(1, 0, CommandEnd::Dropped, true);  // the parameter left the gateway
  Snapshot s = d.Take(t0);
  const Figures* g = find(s.gateways, 1);
  EXPECT_EQ(g->total.written, 1u);
  EXPECT_EQ(g->total.refused, 1u);
  EXPECT_EQ(g->total.dropped, 1u);
  EXPECT_EQ(g->total.queued(), 0u);
  EXPECT_EQ(find(s.devices, 10)->total.dropped, 0u);
}

}  // namespace
}  // namespace velmora::diag
