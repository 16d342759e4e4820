/*
 * Implements the ticket handshake under one mutex. claim moves Queued to Writing, and finish
 * records the outcome and wakes the sender. If no claim arrives in time, wait marks the command
 * Abandoned, and later claims then fail.
 */
#include "poller/command.h"

namespace velmora::poller {

bool CommandTicket::claim() {
  std::lock_guard lock(mu_);
  if (state_ != State::Queued) return false;
  state_ = State::Writing;
  return true;
}

void CommandTicket::finish(Status outcome) {
  {
    std::lock_guard lock(mu_);
    // A second finish, or one after the sender gave up, is ignored.
    if (state_ == State::Done || state_ == State::Abandoned) return;
    state_ = State::Done;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

Status CommandTicket::wait(Clock::duration queued, Clock::duration writing) {
  std::unique_lock lock(mu_);
  auto ended = [&] { return state_ == State::Done; };
  if (!cv_.wait_for(lock, queued, [&] { return state_ != State::Queued; })) {
    state_ = State::Abandoned;
    return Fail(kErrExpired, ErrorKind::TimedOut);
  }
  if (!cv_.wait_for(lock, writing, ended)) return Fail(kErrNoOutcome, ErrorKind::TimedOut);
  return outcome_;
}

}  // namespace velmora::poller
