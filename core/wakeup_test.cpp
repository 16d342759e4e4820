#include "core/wakeup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::core {
namespace {

// Kernels from 6.12 on keep a slice asked for by a fair thread and show it as "se.slice".
bool kernelKeepsSlices() {
  utsname u{};
  int major = 0, minor = 0;
  if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

long sliceOf(const std::string& schedFile) {
  std::ifstream in(schedFile);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("se.slice")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

long sliceOfThisThread() { return sliceOf("/proc/thread-self/sched"); }
long sliceOfThread(pid_t tid) { return sliceOf("/proc/self/task/" + std::to_string(tid) + "/sched"); }

// Each case runs on a thread of its own: the attributes belong to the thread that asks.
TEST(WakeupTest, ShortSliceKeepsTheThreadsNiceValue) {
  std::thread([] {
    const pid_t tid = ::gettid();
    ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 5), 0);  // raising nice needs no privilege
    bool asked = AskPromptWakeups();
    EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 5);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    if (asked && kernelKeepsSlices()) {
      EXPECT_EQ(sliceOfThisThread(), 100'000);
    }
  }).join();
}

TEST(WakeupTest, ThreadUnderAnotherPolicyIsLeftAlone) {
  std::thread([] {
    sched_param none{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &none), 0);
    long before = sliceOfThisThread();
    EXPECT_FALSE(AskPromptWakeups());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    EXPECT_EQ(sliceOfThisThread(), before);
  }).join();
}

// A runner is given short slices by the thread that queues a command, and gives them back itself.
TEST(WakeupTest, AnotherThreadIsGivenShortSlicesAndGoesBackToTheDefault) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  pid_t tid = 0;
  std::thread other([&] {
    std::unique_lock lock(mu);
    tid = ::gettid();
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return tid != 0; });
  }
  const long before = sliceOfThread(tid);
  bool asked = SetPromptWakeups(tid, true);
  if (asked && kernelKeepsSlices()) {
    EXPECT_EQ(sliceOfThread(tid), 100'000);
  }
  EXPECT_EQ(SetPromptWakeups(tid, false), asked);
  EXPECT_EQ(sliceOfThread(tid), before);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
}

}  // namespace
}  // namespace velmora::core
