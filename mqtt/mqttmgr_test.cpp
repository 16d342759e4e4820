// The connection manager against a real mosquitto on loopback: states, publishing, command
// subscriptions and replacing the client.
#include "mqtt/mqttmgr.h"

#include <gtest/gtest.h>

#include <atomic>

#include "mqtt/testpeer.h"
#include "tests/support/broker.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Broker;
using velmora::testing::WaitFor;
using namespace velmora::mqtt::testing;

class MQTTManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.log(); }

  bool waitState(const std::string& state) {
    return WaitFor([&] { return mgr_->Status().state == state; });
  }

  LogCapture logs_;
  Broker broker_;
  std::unique_ptr<MQTTManager> mgr_ = NewMQTTManager();
};

TEST(MQTTManagerNoBrokerTest, DisabledUntilAnEnabledHostIsApplied) {
  auto mgr = NewMQTTManager();
  EXPECT_EQ(mgr->Status().state, "disabled");
  EXPECT_EQ(mgr->Status().lastErr, "");
  EXPECT_EQ(mgr->BaseTopic(), "");

  MQTTConfig c;
  c.Enabled = true;  // but no host
  c.Port = 1883;
  mgr->Apply(c);
  EXPECT_EQ(mgr->Status().state, "disabled");
  mgr->Publish("a/b", "1", true);  // no client: dropped
  mgr->Close();
  EXPECT_EQ(mgr->Status().state, "disabled");
}

TEST(MQTTManagerNoBrokerTest, BaseTopicIsTrimmedOfSpaceThenSlashes) {
  auto mgr = NewMQTTManager();
  const std::pair<const char*, const char*> cases[] = {
      {"home/", "home"}, {"///", ""}, {"  /home/x/  ", "home/x"}, {"/ a /", " a "}, {"", ""},
  };
  for (const auto& [stored, base] : cases) {
    MQTTConfig c;
    c.BaseTopic = stored;
    mgr->Apply(c);
    EXPECT_EQ(mgr->BaseTopic(), base) << '"' << stored << '"';
  }
}

TEST_F(MQTTManagerTest, GoesOnlineWithTheDefaultsOfTheSettings) {
  MQTTConfig c = configFor(broker_.port());
  c.TLSInsecure = true;  // no effect without TLS: plain TCP
  c.Password = "unused";  // no login without a user name
  mgr_->Apply(c);
  std::string first = mgr_->Status().state;
  EXPECT_TRUE(first == "connecting" || first == "online") << first;
  ASSERT_TRUE(waitState("online")) << mgr_->Status().lastErr;
  EXPECT_EQ(mgr_->Status().lastErr, "");
  EXPECT_TRUE(WaitFor([&] { return LogCapture::Contains("[mqtt] подключено к 127.0.0.1:" + std::to_string(broker_.port())); }));

  // Client id, clean session and keep-alive as the broker saw them; no user name was sent.
  std::string log = broker_.log();
  EXPECT_NE(log.find("as velmora-bridge (p2, c1, k7)"), std::string::npos) << log;
  EXPECT_EQ(log.find("u'"), std::string::npos) << log;
  EXPECT_EQ(LogCapture::All().find("unused"), std::string::npos);
}

TEST_F(MQTTManagerTest, PublishesRetainedAndPlainMessages) {
  Peer live(broker_.port(), "live");
  ASSERT_TRUE(live.Subscribe("t/#"));
  mgr_->Apply(configFor(broker_.port()));
  ASSERT_TRUE(waitState("online"));

  mgr_->Publish("t/kept", "21.5", true);
  mgr_->Publish("t/plain", "on", false);
  mgr_->Publish("", "lost", true);  // no topic: dropped
  ASSERT_TRUE(live.WaitFor("t/plain"));
  ASSERT_TRUE(live.WaitFor("t/kept"));
  auto got = live.Messages();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) EXPECT_EQ(m.payload, m.topic == "t/kept" ? "21.5" : "on");

  // A subscriber that comes later gets only the retained value.
  Peer late(broker_.port(), "late");
  ASSERT_TRUE(late.Subscribe("t/#"));
  ASSERT_TRUE(late.Publish("t/marker", "m"));
  ASSERT_TRUE(late.WaitFor("t/marker"));
  got = late.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "t/kept");
  EXPECT_EQ(got[0].payload, "21.5");
  EXPECT_TRUE(got[0].retained);
}

TEST_F(MQTTManagerTest, BurstOfValuesArrivesWhole) {
  // Every parameter of a large installation publishing its first value at once.
  constexpr int kValues = 2000;
  Peer live(broker_.port(), "live");
  ASSERT_TRUE(live.Subscribe("burst/#"));
  mgr_->Apply(configFor(broker_.port()));
  ASSERT_TRUE(waitState("online"));
  for (int i = 0; i < kValues; ++i) mgr_->Publish("burst/p" + std::to_string(i), std::to_string(i), true);
  mgr_->Publish("burst/end", "", false);
  ASSERT_TRUE(live.WaitFor("burst/end"));
  EXPECT_EQ(live.Messages().size(), kValues + 1u);
}

// Counts the messages its handler got, by topic.
struct Inbox {
  std::mutex mu;
  std::vector<Message> got;

  MessageHandler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
    };
  }
  std::string last() {
    std::lock_guard lock(mu);
    return got.empty() ? "" : got.back().payload;
  }
  int count(const std::string& topic) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& m : got) n += m.topic == topic;
    return n;
  }
};

// Publishes on `topic` until the inbox has a message on it (a subscription made on another
// thread may not be in place yet).
bool deliverUntilSeen(Peer& peer, Inbox& inbox, const std::string& topic) {
  return WaitFor([&] {
    peer.Publish(topic, "x");
    return WaitFor([&] { return inbox.count(topic) > 0; }, 100ms);
  });
}

TEST_F(MQTTManagerTest, CommandSubscriptionsFollowTheTable) {
  Inbox a, b, c;
  mgr_->SetSubscriptions({{"home/a/set", a.handler()}, {"home/b/set", b.handler()}});  // no client yet
  mgr_->Apply(configFor(broker_.port()));
  ASSERT_TRUE(waitState("online"));

  Peer peer(broker_.port(), "commander");
  ASSERT_TRUE(deliverUntilSeen(peer, a, "home/a/set"));
  ASSERT_TRUE(deliverUntilSeen(peer, b, "home/b/set"));
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.got.back().payload, "x");
  }

  // A retained command on a topic that stays in the table.
  ASSERT_TRUE(peer.Publish("home/b/set", "r1", true));
  ASSERT_TRUE(WaitFor([&] { return b.last() == "r1"; }));
  int bBefore = b.count("home/b/set");

  // While online, the new table is put in place in the background: the dropped topic is
  // unsubscribed, the new one subscribed, and the kept one is not subscribed again (which
  // would hand its retained command out once more).
  mgr_->SetSubscriptions({{"home/b/set", b.handler()}, {"home/c/set", c.handler()}});
  ASSERT_TRUE(deliverUntilSeen(peer, c, "home/c/set"));
  int aBefore = a.count("home/a/set");
  ASSERT_TRUE(peer.Publish("home/a/set", "gone"));
  ASSERT_TRUE(peer.Publish("home/b/set", "kept"));
  ASSERT_TRUE(peer.Publish("home/c/set", "22"));
  ASSERT_TRUE(WaitFor([&] { return c.count("home/c/set") >= 2; }));
  EXPECT_EQ(a.count("home/a/set"), aBefore);  // published before the last "home/c/set", never delivered
  EXPECT_EQ(b.count("home/b/set"), bBefore + 1);
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.got.back().payload, "22");
}

TEST_F(MQTTManagerTest, EveryApplyReplacesTheClient) {
  MQTTConfig c = configFor(broker_.port());
  c.ClientID = "bridge-7";
  c.BaseTopic = "home/";
  mgr_->Apply(c);
  ASSERT_TRUE(waitState("online"));
  mgr_->Apply(c);
  ASSERT_TRUE(WaitFor([&] { return CountInBrokerLog(broker_.log(), "as bridge-7 ") == 2; })) << broker_.log();
  ASSERT_TRUE(waitState("online"));
  EXPECT_EQ(mgr_->BaseTopic(), "home");
  EXPECT_GE(CountInBrokerLog(broker_.log(), "Client bridge-7 disconnected"), 1) << broker_.log();

  // Disabling drops the client; the state says so and publishing sends nothing.
  c.Enabled = false;
  mgr_->Apply(c);
  EXPECT_EQ(mgr_->Status().state, "disabled");
  EXPECT_TRUE(WaitFor([&] { return CountInBrokerLog(broker_.log(), "Client bridge-7 disconnected") == 2; }));
}

TEST_F(MQTTManagerTest, CloseDisconnectsAndKeepsTheState) {
  Peer live(broker_.port(), "live");
  ASSERT_TRUE(live.Subscribe("t/#"));
  mgr_->Apply(configFor(broker_.port()));
  ASSERT_TRUE(waitState("online"));
  mgr_->Close();
  EXPECT_EQ(mgr_->Status().state, "online");
  EXPECT_TRUE(WaitFor([&] { return CountInBrokerLog(broker_.log(), "Client velmora-bridge disconnected") == 1; }));
  mgr_->Publish("t/after", "1", false);
  ASSERT_TRUE(live.Publish("t/marker", "m"));
  ASSERT_TRUE(live.WaitFor("t/marker"));
  EXPECT_EQ(live.Messages().size(), 1u);
}

}  // namespace
}  // namespace velmora::mqtt
