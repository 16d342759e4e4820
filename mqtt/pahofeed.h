// Hands the outbox's QoS 0 messages to paho's C client a slice at a time. paho's send thread
// writes each message while it holds the lock that its receive thread needs to take an
// incoming message (a command) off the socket, and it goes from one queued message to the
// next without letting that thread in: handed a round of hundreds of values at once, it kept
// a command waiting for milliseconds. The last message of each slice asks paho to say when it
// is written, and the next slice waits for that, so the receive thread can take the lock
// between slices; every few slices the feed also gives way, since that thread, just woken, is
// often still waiting for a core when the next slice would take the lock.
//
// While paho writes a slice, the feed holds the slice together on the connection (TCP_CORK)
// and lets it go once the slice is written or the round ends: one segment and one wake-up of
// the broker per slice instead of per value. Woken for every value, the broker took the core
// from paho's send thread in the middle of a write, with paho's lock held, and the command
// waited for that thread to get a core again. Internal to mqtt/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "mqtt/outbox.h"

namespace velmora::mqtt {

class PahoFeed {
 public:
  // `handle` is paho's C client (an MQTTAsync); it must outlive every message handed over,
  // and this object must outlive the client: paho may report a slice as failed while the
  // client is destroyed.
  PahoFeed(void* handle, int slice);

  // Hands one message over; at the start of a slice, first waits (bounded) until paho has
  // written the slice before. On the outbox's thread only.
  void Send(const OutMessage& m);

  // The outbox has handed its round over: what is written goes out now. On the outbox's thread.
  void EndRound();

  // paho's report that the slice's last message is written, or was dropped.
  void Written();

  // Acknowledges what came in on the connection at once. A broker that holds a small message
  // while an earlier one is unacknowledged (Nagle's algorithm, mosquitto's default) otherwise
  // holds the next command until the kernel's delayed acknowledgement, up to 40 ms, whenever
  // the feed's own writes, which carry acknowledgements, are held or the broker's window is
  // full. On paho's receive thread, for every message it delivers.
  void AckNow();

  // The connection's socket (a descriptor the feed then owns, see FindBrokerSocket), or -1;
  // replaces and closes the one before. Detach closes it: before paho closes its own, or once
  // it has, since the feed's copy keeps the connection open.
  void Attach(int socket);
  void Detach();
  ~PahoFeed();

 private:
  bool awaitWritten(std::chrono::milliseconds limit);  // true once the report has come
  void hold(bool on);  // TCP_CORK on the attached socket; letting go sends what is held
  void setOption(int option, int value);  // on the attached socket, if any; socketMu_ held

  void* const handle_;
  const int slice_;
  int inSlice_ = 0;
  unsigned slices_ = 0;  // slices handed over, to give way after every few
  bool awaiting_ = false;  // a slice's last message is with paho and not yet reported
  bool stalled_ = false;   // the last report did not come in time

  std::mutex mu_;
  std::condition_variable cv_;
  bool written_ = false;

  std::mutex socketMu_;  // Detach and AckNow come on paho's threads, hold on the outbox's
  int socket_ = -1;
};

}  // namespace velmora::mqtt
