// The end of waiting connections: one thread watches the sockets of the handlers that wait for
// news on their client's behalf (the event streams) and wakes a handler as soon as its client
// closes its side, or every one of them when the server stops. Nothing is read from a socket,
// so a request the client sends meanwhile stays where it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmora::api::http {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls `wake` once, on the watching thread, when the peer of `fd` has closed its side or
  // EndAll is called; after EndAll, at once on this thread. Returns the id for Remove.
  uint64_t Add(int fd, std::function<void()> wake);
  // Once it returns, the wake-up of `id` is neither running nor called again.
  void Remove(uint64_t id);
  // Wakes every waiting handler, and every later one at once.
  void EndAll();

 private:
  struct Waiter {
    int fd;
    std::function<void()> wake;
  };
  void run(std::stop_token stop);
  // Has the watching thread take the current set of sockets.
  void signal() const;

  // Wake-ups run with the mutex held, which is what makes Remove final.
  std::mutex mutex_;
  std::map<uint64_t, Waiter> waiters_;
  uint64_t nextID_ = 1;
  bool ended_ = false;
  int eventFd_ = -1;
  std::jthread thread_;
};

}  // namespace velmora::api::http
