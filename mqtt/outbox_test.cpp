#include "mqtt/outbox.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/support/process.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;

// What the outbox handed on, in order. A window of an hour keeps a round open for the whole
// test unless it fills or the outbox closes.
struct Sent {
  std::mutex mu;
  std::vector<OutMessage> got;

  Outbox::Send sink() {
    return [this](const OutMessage& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& m : got) out.push_back(m.payload);
    return out;
  }
};

TEST(OutboxTest, AFullRoundGoesOnWithoutWaitingForTheWindow) {
  Sent sent;
  Outbox box(sent.sink(), 100, std::chrono::hours(1), 3);
  ASSERT_TRUE(box.Put("t/a", "1", false));
  ASSERT_TRUE(box.Put("t/b", "2", true));
  ASSERT_TRUE(box.Put("t/c", "3", false));
  ASSERT_TRUE(velmora::testing::WaitFor([&] { return sent.size() == 3; }));
  EXPECT_EQ(sent.payloads(), (std::vector<std::string>{"1", "2", "3"}));
  std::lock_guard lock(sent.mu);
  EXPECT_EQ(sent.got[1].topic, "t/b");
  EXPECT_TRUE(sent.got[1].retain);
  EXPECT_FALSE(sent.got[0].retain);
}

// Close hands over what waits in an open round, in order, also slots reused from an earlier
// round with longer texts in them; nothing is taken afterwards.
TEST(OutboxTest, CloseHandsOverWhatWaitsAndRefusesLater) {
  Sent sent;
  Outbox box(sent.sink(), 100, std::chrono::hours(1), 2);
  ASSERT_TRUE(box.Put("long/topic/one", "a long first payload", false));
  ASSERT_TRUE(box.Put("long/topic/two", "a long second payload", false));
  ASSERT_TRUE(velmora::testing::WaitFor([&] { return sent.size() == 2; }));
  ASSERT_TRUE(box.Put("s", "x", false));
  box.Close();
  EXPECT_EQ(sent.payloads(), (std::vector<std::string>{"a long first payload", "a long second payload", "x"}));
  EXPECT_FALSE(box.Put("s", "late", false));
  EXPECT_EQ(sent.size(), 3u);
}

// The end of each round is told after its last message, also for the round Close hands over,
// so that whatever the round's messages were held for goes out.
TEST(OutboxTest, TellsTheEndOfEveryRound) {
  Sent sent;
  auto mark = [&] {
    std::lock_guard lock(sent.mu);
    sent.got.push_back(OutMessage{"", "|", false});
  };
  Outbox box(sent.sink(), 100, std::chrono::hours(1), 2, mark);
  ASSERT_TRUE(box.Put("t", "a", false));
  ASSERT_TRUE(box.Put("t", "b", false));
  ASSERT_TRUE(velmora::testing::WaitFor([&] { return sent.size() == 3; }));
  ASSERT_TRUE(box.Put("t", "x", false));
  box.Close();
  EXPECT_EQ(sent.payloads(), (std::vector<std::string>{"a", "b", "|", "x", "|"}));
}

TEST(OutboxTest, DropsBeyondTheLimit) {
  Sent sent;
  Outbox box(sent.sink(), 2, std::chrono::hours(1), 10);
  EXPECT_TRUE(box.Put("t", "1", false));
  EXPECT_TRUE(box.Put("t", "2", false));
  EXPECT_FALSE(box.Put("t", "3", false));
  EXPECT_EQ(box.Waiting(), 2u);  // the refused one is not counted
  box.Close();
  EXPECT_EQ(sent.payloads(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(box.Waiting(), 0u);
}

}  // namespace
}  // namespace velmora::mqtt
