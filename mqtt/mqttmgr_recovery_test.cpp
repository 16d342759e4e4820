// The connection manager when the broker goes away: automatic reconnection with every
// subscription renewed, a broker that is not there at first, and the watchdog that rebuilds a
// client which has stopped trying.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "mqtt/mqttmgr.h"
#include "mqtt/testpeer.h"
#include "tests/support/broker.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Broker;
using velmora::testing::WaitFor;
using namespace velmora::mqtt::testing;

// Short waits so that each scenario runs in a few seconds; the logic is the product's.
ManagerOptions quick() {
  ManagerOptions o;
  o.watchdogTick = 50ms;
  o.offlineLimit = 300ms;
  o.firstRetry = 50ms;
  o.reconnectMin = 50ms;
  o.reconnectMax = 200ms;
  return o;
}

bool waitState(MQTTManager& mgr, const std::string& state) {
  return WaitFor([&] { return mgr.Status().state == state; }, 20s);
}

TEST(MQTTRecoveryTest, ReconnectsAfterBrokerRestartAndRenewsSubscriptions) {
  LogCapture logs;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  auto mgr = NewMQTTManager(quick());
  std::atomic<int> hits{0};
  mgr->SetSubscriptions({{"dev/1/set", [&](const Message&) { ++hits; }}});
  mgr->Apply(configFor(broker.port()));
  ASSERT_TRUE(waitState(*mgr, "online"));

  broker.Stop();
  ASSERT_TRUE(waitState(*mgr, "offline"));
  EXPECT_NE(mgr->Status().lastErr, "");
  EXPECT_TRUE(WaitFor([] { return LogCapture::Contains("[mqtt] соединение потеряно: "); }));
  EXPECT_TRUE(LogCapture::Contains(" (идёт переподключение)")) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count("[mqtt] watchdog:"), 0);  // still trying by itself

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(waitState(*mgr, "online")) << mgr->Status().lastErr;
  EXPECT_EQ(mgr->Status().lastErr, "");
  EXPECT_TRUE(WaitFor([&] { return LogCapture::Count("[mqtt] подключено к 127.0.0.1:" + std::to_string(broker.port())) == 2; }))
      << LogCapture::All();

  // The subscription came back with the new connection, without another SetSubscriptions.
  Peer peer(broker.port(), "commander");
  ASSERT_TRUE(WaitFor([&] {
    peer.Publish("dev/1/set", "1");
    return WaitFor([&] { return hits > 0; }, 100ms);
  }));
}

TEST(MQTTRecoveryTest, ConnectionHookRunsOncePerConnectionAfterTheSubscriptions) {
  LogCapture logs;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  auto mgr = NewMQTTManager(quick());
  std::atomic<int> commands{0};
  mgr->SetSubscriptions({{"home/dev/set", [&](const Message&) { ++commands; }}});
  std::atomic<int> calls{0};
  std::mutex seenMu;
  std::vector<std::string> seen;  // the state and base topic as the hook saw them
  mgr->SetOnConnected([&] {
    // Both take the manager's lock: the hook would never return if it were held.
    std::string view = mgr->Status().state + " " + mgr->BaseTopic();
    {
      std::lock_guard lock(seenMu);
      seen.push_back(view);
    }
    mgr->Publish("home/hello", std::to_string(++calls), true);
  });
  MQTTConfig cfg = configFor(broker.port());
  cfg.BaseTopic = "/home/";
  mgr->Apply(cfg);

  // The broker keeps no retained message across a restart: a hello is from this connection.
  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE(connection);
    ASSERT_TRUE(waitState(*mgr, "online"));
    Peer peer(broker.port(), "commander");
    ASSERT_TRUE(peer.Subscribe("home/hello"));
    ASSERT_TRUE(WaitFor([&] {
      auto got = peer.Messages();
      return !got.empty() && got.back().payload == std::to_string(connection);
    }));
    // The hello followed the subscription on the wire, so it is in place: one command will do.
    ASSERT_TRUE(peer.Publish("home/dev/set", "1"));
    EXPECT_TRUE(WaitFor([&] { return commands == connection; }));
    if (connection == 1) {
      broker.Stop();
      ASSERT_TRUE(waitState(*mgr, "offline"));
      ASSERT_TRUE(broker.Start());
    }
  }
  mgr->Close();
  EXPECT_EQ(calls, 2);
  std::lock_guard lock(seenMu);
  EXPECT_EQ(seen, std::vector<std::string>(2, "online home"));
  EXPECT_EQ(LogCapture::Count("[mqtt] подключено к "), 2);
}

TEST(MQTTRecoveryTest, StaysConnectingUntilTheBrokerAppears) {
  LogCapture logs;
  Broker broker;  // its port, not yet started
  ManagerOptions o = quick();
  o.offlineLimit = 100ms;  // the watchdog would fire at once if it looked at a trying client
  auto mgr = NewMQTTManager(o);
  const std::string silentBroker = "брокер на 127.0.0.1:" + std::to_string(broker.port()) + " не ответил на подключение MQTT";
  {
    DropListener silent(broker.port());
    ASSERT_TRUE(silent.listening());
    mgr->Apply(configFor(broker.port()));
    // Several first-connection attempts have failed by now (each is two connections: the
    // attempt and the look at why it failed).
    ASSERT_TRUE(WaitFor([&] { return silent.accepted() >= 8; }, 30s));
    EXPECT_EQ(mgr->Status().state, "connecting");
    EXPECT_EQ(mgr->Status().lastErr, silentBroker);
  }
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(waitState(*mgr, "online"));
  EXPECT_EQ(mgr->Status().lastErr, "");
  EXPECT_EQ(LogCapture::Count("[mqtt] watchdog:"), 0) << LogCapture::All();
  // Logged once for all those attempts.
  EXPECT_EQ(LogCapture::Count("первичное подключение не удалось: " + silentBroker), 1) << LogCapture::All();
}

TEST(MQTTRecoveryTest, WatchdogRebuildsAClientThatGaveUp) {
  LogCapture logs;
  Broker broker;  // not started: connections are refused
  ManagerOptions o = quick();
  o.giveUpAfter = 2;
  auto mgr = NewMQTTManager(o);
  mgr->Apply(configFor(broker.port()));

  // First connection given up: "offline" with the error, then rebuilt by the watchdog.
  ASSERT_TRUE(WaitFor([] { return LogCapture::Contains("[mqtt] первичное подключение не удалось: "); }));
  EXPECT_TRUE(LogCapture::Contains(" (повтор автоматически)"));
  ASSERT_TRUE(WaitFor([] { return LogCapture::Contains("[mqtt] watchdog: соединение не восстановилось за "); }));
  EXPECT_TRUE(LogCapture::Contains("s — принудительное переподключение")) << LogCapture::All();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(waitState(*mgr, "online"));

  // An established connection whose reconnection gives up is rebuilt the same way.
  int rebuilds = LogCapture::Count("[mqtt] watchdog:");
  broker.Stop();
  ASSERT_TRUE(waitState(*mgr, "offline"));
  ASSERT_TRUE(WaitFor([&] { return LogCapture::Count("[mqtt] watchdog:") > rebuilds; }));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(waitState(*mgr, "online"));
}

}  // namespace
}  // namespace velmora::mqtt
