#include "core/wakeup.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::core {
namespace {

// The kernel's struct sched_attr in its first version (48 bytes); glibc 2.36 has no wrapper.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t policy = 0;
  uint64_t flags = 0;
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0;  // for the fair scheduler: the slice asked for, in ns
  uint64_t deadline = 0;
  uint64_t period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr uint64_t kSliceNs = 100'000;
constexpr uint64_t kResetOnFork = 0x01;  // the only flag of the first version to keep

}  // namespace

bool SetPromptWakeups(pid_t tid, bool on) {
  SchedAttr attr;
  // Read first: setting writes the nice value too, and must write back the one in force.
  if (::syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0) != 0) return false;
  if (attr.policy != SCHED_OTHER) return false;
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = on ? kSliceNs : 0;  // 0: the kernel's default slice
  return ::syscall(SYS_sched_setattr, tid, &attr, 0) == 0;
}

bool AskPromptWakeups() { return SetPromptWakeups(0, true); }

}  // namespace velmora::core
