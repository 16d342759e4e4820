// The watcher over real socket pairs: a wake-up for the peer's close, none for data, all of them
// at the end, and none after it was taken back.
#include "api/http/watcher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace velmora::api::http {
namespace {

using namespace std::chrono_literals;

// One side of a connection that the watcher looks at, the peer that a test closes, and the
// count of wake-ups the watcher has given.
struct Watched {
  int ours = -1;
  int peer = -1;
  std::mutex mutex;
  std::condition_variable changed;
  int wakes = 0;

  Watched() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~Watched() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
  std::function<void()> wake() {
    return [this] {
      std::lock_guard lock(mutex);
      ++wakes;
      changed.notify_all();
    };
  }
  // The count once it is at least `least`, or after the limit.
  int waitWakes(int least, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return wakes >= least; });
    return wakes;
  }
  void closePeer() {
    close(peer);
    peer = -1;
  }
};

TEST(HangupWatcherTest, WakesOnceWhenThePeerClosesNotForData) {
  HangupWatcher watcher;
  Watched a, b;
  ASSERT_GE(a.ours, 0);
  ASSERT_GE(b.ours, 0);
  watcher.Add(a.ours, a.wake());
  watcher.Add(b.ours, b.wake());
  // A request the client sends meanwhile is not its going away.
  ASSERT_EQ(write(b.peer, "GET /", 5), 5);
  a.closePeer();
  EXPECT_EQ(a.waitWakes(1), 1);
  EXPECT_EQ(b.waitWakes(1, 200ms), 0);
  b.closePeer();
  EXPECT_EQ(b.waitWakes(1), 1);
  EXPECT_EQ(a.waitWakes(2, 200ms), 1);
}

TEST(HangupWatcherTest, EndAllWakesEveryWaiterAndLaterOnesAtOnce) {
  HangupWatcher watcher;
  Watched a, b;
  watcher.Add(a.ours, a.wake());
  watcher.EndAll();
  EXPECT_EQ(a.waitWakes(1, 0ms), 1);
  EXPECT_EQ(watcher.Add(b.ours, b.wake()), 0u);
  EXPECT_EQ(b.waitWakes(1, 0ms), 1);
  a.closePeer();
  EXPECT_EQ(a.waitWakes(2, 200ms), 1);
}

TEST(HangupWatcherTest, RemovedWaiterIsNotWoken) {
  HangupWatcher watcher;
  Watched a, b;
  uint64_t id = watcher.Add(a.ours, a.wake());
  watcher.Add(b.ours, b.wake());
  watcher.Remove(id);
  a.closePeer();
  b.closePeer();
  EXPECT_EQ(b.waitWakes(1), 1);
  EXPECT_EQ(a.waitWakes(1, 200ms), 0);
  watcher.EndAll();
  EXPECT_EQ(a.waitWakes(1, 0ms), 0);
}

}  // namespace
}  // namespace velmora::api::http
