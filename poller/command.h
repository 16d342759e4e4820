// A command on its way to a device: what the runner's queue holds, and the ticket through which
// the sender of a dashboard command learns the outcome. A command is resolved against the
// configuration of the runner that writes it, never against a copy taken when it was sent, so
// an edit between sending and writing can never direct it to another register or device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace velmora::poller {

// How long a queued command may wait for its turn. Older commands are dropped, never written:
// a switch must not move minutes after it was asked to.
inline constexpr std::chrono::seconds kCommandTTL{5};

// Texts of command outcomes (besides the write's own error text).
inline constexpr const char* kErrNotConnected = "шлюз не на связи";
inline constexpr const char* kErrQueueFull = "очередь команд переполнена";
inline constexpr const char* kErrExpired = "команда устарела: не записана за 5 с";
inline constexpr const char* kErrGatewayStopped = "шлюз остановлен";
inline constexpr const char* kErrParamChanged = "параметр изменён или удалён";
inline constexpr const char* kErrNotWritable = "регистр этого типа не записывается";
inline constexpr const char* kErrNoOutcome = "нет ответа от шлюза";

// The outcome of one command. The runner claims the ticket before it writes; a sender that
// gives up first makes the claim fail, so a command whose sender was told "timed out" is never
// written afterwards.
class CommandTicket {
 public:
  using Clock = std::chrono::steady_clock;

  // Runner side: true when the command may be written (the sender still waits or never will).
  bool claim();
  // Runner side: the command ended; wakes the sender.
  void finish(Status outcome);

  // Sender side: waits until the command ended. If the runner has not claimed it within
  // `queued`, it is given up (kErrExpired); once claimed, the write gets `writing` more to end
  // (kErrNoOutcome after that).
  Status wait(Clock::duration queued, Clock::duration writing);

 private:
  enum class State { Queued, Writing, Abandoned, Done };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Queued;
  Status outcome_;
};

// One queued command.
struct writeCmd {
  int64_t paramID = 0;
  std::string payload;
  std::chrono::steady_clock::time_point queuedAt;
  std::shared_ptr<CommandTicket> ticket;  // null for commands from the broker
};

}  // namespace velmora::poller
