#include "mqtt/outbox.h"

#include "core/threadname.h"

namespace velmora::mqtt {

Outbox::Outbox(Send send, size_t limit, std::chrono::microseconds gather, size_t round, RoundEnd roundEnd)
    : send_(std::move(send)),
      roundEnd_(std::move(roundEnd)),
      limit_(limit),
      gather_(gather),
      round_(round),
      thread_([this] { run(); }) {}

Outbox::~Outbox() { Close(); }

bool Outbox::Put(std::string_view topic, std::string_view payload, bool retain) {
  bool first = false, full = false;
  {
    std::lock_guard lock(mu_);
    if (closing_ || waiting_ >= limit_) return false;
    if (waiting_ == slots_.size()) slots_.emplace_back();
    OutMessage& slot = slots_[waiting_++];
    slot.topic.assign(topic);
    slot.payload.assign(payload);
    slot.retain = retain;
    first = waiting_ == 1;
    full = waiting_ == round_;
  }
  if (first) due_.notify_one();
  if (full) cut_.notify_one();
  return true;
}

void Outbox::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  due_.notify_all();
  cut_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t Outbox::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t Outbox::takeRound() {
  std::lock_guard lock(mu_);
  // The slots just sent become the next round's, their strings' storage with them.
  slots_.swap(sending_);
  size_t n = waiting_;
  waiting_ = 0;
  return n;
}

void Outbox::run() {
  core::NameThread("mqtt outbox");
  while (true) {
    bool last = false;
    {
      std::unique_lock lock(mu_);
      due_.wait(lock, [&] { return closing_ || waiting_ > 0; });
      // Values that come within the window join this round; Close or a full round cut it short.
      cut_.wait_for(lock, gather_, [&] { return closing_ || waiting_ >= round_; });
      last = closing_;
    }
    size_t n = takeRound();
    for (size_t i = 0; i < n; ++i) send_(sending_[i]);
    if (n > 0 && roundEnd_) roundEnd_();
    // After a burst (every parameter at start-up) the slots beyond one round go back to the
    // allocator instead of staying with the outbox for good.
    if (sending_.size() > round_) {
      sending_.resize(round_);
      sending_.shrink_to_fit();
    }
    if (last) return;
  }
}

}  // namespace velmora::mqtt
