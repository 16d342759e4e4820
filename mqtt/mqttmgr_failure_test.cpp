// The connection manager when the broker cannot be reached or stops answering: the cause in
// Status and, once per cause, in the log; a hung broker noticed by the keep-alive; and no
// caller waiting for a broker that does not answer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "mqtt/mqttmgr.h"
#include "mqtt/testpeer.h"
#include "tests/support/broker.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Broker;
using velmora::testing::WaitFor;
using namespace velmora::mqtt::testing;

// Short retry waits; the keep-alive and the connection time-out stay the product's.
ManagerOptions quick() {
  ManagerOptions o;
  o.firstRetry = 50ms;
  o.reconnectMin = 50ms;
  o.reconnectMax = 200ms;
  return o;
}

bool waitErr(MQTTManager& mgr, const std::string& err) {
  return WaitFor([&] { return mgr.Status().lastErr == err; }, 30s);
}

TEST(MQTTFailureTest, EachCauseIsShownAndLoggedOnceUntilItChanges) {
  LogCapture logs;
  Broker broker;  // its port; nothing listens there yet
  const std::string where = "127.0.0.1:" + std::to_string(broker.port());
  const std::string refused = where + " отклоняет подключение: брокер не запущен или порт указан неверно";
  const std::string silent = "брокер на " + where + " не ответил на подключение MQTT";
  auto mgr = NewMQTTManager(quick());

  mgr->Apply(configFor(broker.port()));
  ASSERT_TRUE(waitErr(*mgr, refused)) << mgr->Status().lastErr;
  EXPECT_EQ(mgr->Status().state, "connecting");
  {
    DropListener dropper(broker.port());  // takes connections and closes them unanswered
    ASSERT_TRUE(dropper.listening());
    ASSERT_TRUE(WaitFor([&] { return dropper.accepted() >= 8; }, 30s));  // attempts and probes
    EXPECT_TRUE(waitErr(*mgr, silent)) << mgr->Status().lastErr;
    EXPECT_EQ(mgr->Status().state, "connecting");
  }
  ASSERT_TRUE(waitErr(*mgr, refused)) << mgr->Status().lastErr;  // a cause seen before, logged again

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor([&] { return mgr->Status().state == "online"; }, 30s));
  EXPECT_EQ(mgr->Status().lastErr, "");
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return mgr->Status().state == "offline"; }, 30s));
  {
    DropListener dropper(broker.port());
    ASSERT_TRUE(dropper.listening());
    ASSERT_TRUE(WaitFor([&] { return dropper.accepted() >= 8; }, 30s));
    EXPECT_TRUE(waitErr(*mgr, silent)) << mgr->Status().lastErr;
    EXPECT_EQ(mgr->Status().state, "offline");
  }
  mgr->Close();

  const std::string first = "[mqtt] первичное подключение не удалось: ";
  const std::string again = "[mqtt] переподключение не удалось: ";
  const std::string retry = " (повтор автоматически)";
  EXPECT_EQ(LogCapture::Count(first + refused + retry), 2) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count(first + silent + retry), 1) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count("[mqtt] соединение потеряно: "), 1) << LogCapture::All();
  // After the success the same cause counts as new; the refusals between the loss and the
  // dropping listener may or may not have come.
  EXPECT_EQ(LogCapture::Count(again + silent + retry), 1) << LogCapture::All();
  EXPECT_LE(LogCapture::Count(again + refused + retry), 1) << LogCapture::All();
}

// Messages received, by topic.
struct Inbox {
  std::mutex mu;
  std::map<std::string, int> got;

  MessageHandler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu);
      ++got[m.topic];
    };
  }
  int count(const std::string& topic) {
    std::lock_guard lock(mu);
    return got[topic];
  }
};

// Publishes on `topic` until it arrives (a subscription is put in place in the background).
bool deliverUntilSeen(Peer& peer, Inbox& inbox, const std::string& topic) {
  return WaitFor([&] {
    peer.Publish(topic, "x");
    return WaitFor([&] { return inbox.count(topic) > 0; }, 100ms);
  });
}

// Exactly `topic` of `topics` is delivered to the manager: the others are published before a
// last message on `topic`, which arrives after them.
::testing::AssertionResult onlyDelivered(int port, Inbox& inbox, const std::string& topic,
                                         const std::vector<std::string>& topics) {
  Peer peer(port, "commander");
  if (!deliverUntilSeen(peer, inbox, topic)) return ::testing::AssertionFailure() << topic << " never arrived";
  std::map<std::string, int> before;
  for (const auto& t : topics) before[t] = inbox.count(t);
  for (const auto& other : topics) {
    if (other != topic) peer.Publish(other, "stale");
  }
  peer.Publish(topic, "last");
  if (!WaitFor([&] { return inbox.count(topic) > before[topic]; })) return ::testing::AssertionFailure() << "no last message";
  for (const auto& other : topics) {
    if (other != topic && inbox.count(other) != before[other]) return ::testing::AssertionFailure() << other << " delivered";
  }
  return ::testing::AssertionSuccess();
}

// A functional bound with a wide margin, not a speed figure: a call that waited for the
// frozen broker would take many seconds.
template <class F>
bool returnsPromptly(F call) {
  auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start < 1s;
}

TEST(MQTTFailureTest, HungBrokerIsNoticedAndNothingWaitsForIt) {
  LogCapture logs;
  FreezableBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  const std::vector<std::string> topics = {"t/a", "t/b", "t/c", "t/d"};
  Inbox inbox;
  auto mgr = NewMQTTManager(quick());
  mgr->SetSubscriptions({{"t/a", inbox.handler()}});
  mgr->Apply(configFor(broker.port()));
  ASSERT_TRUE(WaitFor([&] { return mgr->Status().state == "online"; }));

  // Tables changed while the broker hangs for a moment: the calls return at once, and the
  // last table is the one in place once the broker answers again.
  broker.Freeze();
  EXPECT_TRUE(returnsPromptly([&] { mgr->SetSubscriptions({{"t/b", inbox.handler()}}); }));
  EXPECT_TRUE(returnsPromptly([&] { mgr->SetSubscriptions({{"t/c", inbox.handler()}}); }));
  EXPECT_TRUE(returnsPromptly([&] { EXPECT_EQ(mgr->Status().state, "online"); }));
  broker.Thaw();
  EXPECT_TRUE(onlyDelivered(broker.port(), inbox, "t/c", topics));
  EXPECT_EQ(mgr->Status().state, "online");

  // A broker that stays silent is taken for gone within about twice the keep-alive.
  broker.Freeze();
  EXPECT_TRUE(returnsPromptly([&] { mgr->SetSubscriptions({{"t/d", inbox.handler()}}); }));
  EXPECT_TRUE(returnsPromptly([&] {
    mgr->Publish("t/value", "1", false);
    EXPECT_EQ(mgr->BaseTopic(), "");
  }));
  // Values keep being published meanwhile, as the gateways do.
  int published = 0;
  ASSERT_TRUE(WaitFor([&] {
    mgr->Publish("t/value", std::to_string(++published), false);
    return mgr->Status().state == "offline";
  }, 30s));
  EXPECT_EQ(mgr->Status().lastErr, "соединение с брокером разорвано");
  EXPECT_TRUE(returnsPromptly([&] { EXPECT_EQ(mgr->Status().state, "offline"); }));
  // The line follows the state by a moment.
  const std::string lost = "[mqtt] соединение потеряно: соединение с брокером разорвано (идёт переподключение)";
  EXPECT_TRUE(WaitFor([&] { return LogCapture::Count(lost) > 0; }));
  EXPECT_EQ(LogCapture::Count(lost), 1) << LogCapture::All();

  broker.Thaw();
  ASSERT_TRUE(WaitFor([&] { return mgr->Status().state == "online"; }, 30s)) << mgr->Status().lastErr;
  EXPECT_TRUE(onlyDelivered(broker.port(), inbox, "t/d", topics));
}

// Closing while the broker hangs with a backlog of values: paho stops reporting writes once the
// socket is full, and the outbox must not wait for each slice's report in turn.
TEST(MQTTFailureTest, ClosingWithABacklogForAHungBrokerDoesNotWaitPerSlice) {
  FreezableBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  auto mgr = NewMQTTManager(quick());
  mgr->Apply(configFor(broker.port()));
  ASSERT_TRUE(WaitFor([&] { return mgr->Status().state == "online"; }));
  broker.Freeze();
  const std::string payload(2000, 'x');  // enough to fill the socket's buffers on both sides
  for (int i = 0; i < 9000; ++i) mgr->Publish("t/v" + std::to_string(i), payload, false);
  auto start = std::chrono::steady_clock::now();
  mgr->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // about 2 s here; waiting per slice, over 10 s
  broker.Thaw();
}

}  // namespace
}  // namespace velmora::mqtt
