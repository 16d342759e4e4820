// Messages on their way to the client library. A publishing thread only copies its topic and
// payload into a slot the outbox keeps from earlier rounds (no allocation once warm) and, for
// the first message of a round, wakes the outbox's own thread. That thread lets a short window
// pass, then hands everything gathered on (to the library, a slice at a time: PahoFeed), so a
// runner never waits for the library's lock. Internal to mqtt/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::mqtt {

struct OutMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
};

class Outbox {
 public:
  // `send` is called on the outbox's thread, one message at a time, in the order of Put.
  using Send = std::function<void(const OutMessage&)>;
  // Called on the outbox's thread after the last message of a round has gone to `send`.
  using RoundEnd = std::function<void()>;

  // At most `limit` messages wait at once; `gather` is the longest a round stays open, and
  // `round` messages close it at once (a burst goes on without waiting for the window).
  static constexpr size_t kRound = 256;  // messages that close a round at once, by default
  Outbox(Send send, size_t limit, std::chrono::microseconds gather, size_t round = kRound, RoundEnd roundEnd = nullptr);
  ~Outbox();  // Close()
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues one message; false (the message dropped) when `limit` are waiting or once closed.
  bool Put(std::string_view topic, std::string_view payload, bool retain);

  // Hands what is waiting to `send` at once and ends the thread; later Puts are dropped.
  // Returns when the last message has been handed over.
  void Close();

  // Messages queued and not yet taken by the outbox thread (the round it is handing over is
  // not counted). One short lock, like Put's.
  size_t Waiting() const;

 private:
  void run();
  size_t takeRound();  // swaps the waiting slots into `sending_`; returns how many

  const Send send_;
  const RoundEnd roundEnd_;
  const size_t limit_;
  const std::chrono::microseconds gather_;
  const size_t round_;

  mutable std::mutex mu_;
  std::condition_variable due_;     // a first message came, or Close
  std::condition_variable cut_;     // Close or a full round, which end a round's window early
  std::vector<OutMessage> slots_;   // the first `waiting_` are due; the rest keep their storage
  size_t waiting_ = 0;
  bool closing_ = false;

  std::vector<OutMessage> sending_;  // the outbox thread's own
  std::jthread thread_;              // last: started once everything above exists
};

}  // namespace velmora::mqtt
