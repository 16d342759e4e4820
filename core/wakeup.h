// A thread that sleeps most of the time and lies on a command's way to the device (the thread
// the MQTT client delivers messages on) asks the kernel to run it soon after it wakes. On a
// board whose two cores the polling and the publishing keep busy, a woken thread otherwise
// waits out the running thread's time slice (1.4 ms by default on two cores).
#pragma once

#include <sys/types.h>

namespace velmora::core {

// Asks for short time slices (100 µs) for the calling thread under the kernel's fair scheduler.
// Linux 6.12 and later let a waking thread with a shorter slice preempt the running one; older
// kernels accept the request and change nothing. The thread's nice value stays as it is, and a
// thread under another policy (chosen by the administrator) is left alone. Best effort: false
// when nothing was asked or the kernel refused.
bool AskPromptWakeups();

// The same for thread `tid` of this process (0: the calling thread), and its way back: with `on`
// false the thread returns to the kernel's default slice. For a thread that lies on a command's
// way only while a command waits for it (a gateway's runner), asked by the thread that queues
// the command.
bool SetPromptWakeups(pid_t tid, bool on);

}  // namespace velmora::core
