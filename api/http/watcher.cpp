#include "api/http/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/threadname.h"

namespace velmora::api::http {

HangupWatcher::HangupWatcher()
    : eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

// The thread goes first: it uses the event descriptor until it has ended.
HangupWatcher::~HangupWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (eventFd_ >= 0) ::close(eventFd_);
}

uint64_t HangupWatcher::Add(int fd, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    wake();
    return 0;
  }
  uint64_t id = nextID_++;
  waiters_.emplace(id, Waiter{fd, std::move(wake)});
  signal();
  return id;
}

void HangupWatcher::Remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  // A socket left in the set being polled is harmless: whatever it reports is looked up by
  // id, and the set is taken afresh after every return of poll.
  waiters_.erase(id);
}

void HangupWatcher::EndAll() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto& [id, waiter] : waiters_) waiter.wake();
  waiters_.clear();
}

void HangupWatcher::signal() const {
  uint64_t one = 1;
  (void)!::write(eventFd_, &one, sizeof one);
}

void HangupWatcher::run(std::stop_token stop) {
  core::NameThread("http hangups");
  std::stop_callback onStop(stop, [this] { signal(); });
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{eventFd_, POLLIN, 0});
    ids.assign(1, 0);
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, waiter] : waiters_) {
        // Only the client's end counts; data it sends meanwhile (a pipelined request) does not.
        fds.push_back(pollfd{waiter.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(eventFd_, &count, sizeof count);
    }
    std::lock_guard lock(mutex_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = waiters_.find(ids[i]);
      if (it == waiters_.end()) continue;
      it->second.wake();
      waiters_.erase(it);
    }
  }
}

}  // namespace velmora::api::http
