/*
 * Names a new thread and reads the name back from the kernel, checking that short names survive
 * whole and long ones are cut to 15 bytes.
 */
#include "core/threadname.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace velmora::core {
namespace {

// Using a fresh thread leaves the test runner's own name untouched; join makes seen complete
// before it is returned, and it stays empty if the read fails.
std::string nameOfThreadNamed(const std::string& name) {
  std::string seen;
  std::thread([&] {
    NameThread(name);
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
  }).join();
  return seen;
}

TEST(ThreadNameTest, ShortNamesStayAndLongOnesAreCutToTheKernelsLimit) {
  struct Case {
    std::string name, seen;
  } cases[] = {
      {"runner 7", "runner 7"},
      {"runner 123456789012", "runner 12345678"},  // refused whole by the kernel if not cut
  };
  for (const Case& c : cases) EXPECT_EQ(nameOfThreadNamed(c.name), c.seen) << c.name;
}

}  // namespace
}  // namespace velmora::core
