#include "mqtt/pahofeed.h"

#include <MQTTAsync.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace velmora::mqtt {
namespace {

// Longer than paho takes to write a slice on a busy board. A report that does not come (the
// socket is full, or paho keeps a message whose write was cut short) costs this once.
constexpr auto kWrittenLimit = std::chrono::milliseconds(20);
// Slices between two moments at which the feed gives way to paho's other threads.
constexpr unsigned kGiveWayEvery = 4;

void onWritten(void* context, MQTTAsync_successData*) { static_cast<PahoFeed*>(context)->Written(); }
void onDropped(void* context, MQTTAsync_failureData*) { static_cast<PahoFeed*>(context)->Written(); }

}  // namespace

PahoFeed::PahoFeed(void* handle, int slice) : handle_(handle), slice_(slice) {}

void PahoFeed::Send(const OutMessage& m) {
  // A slice starts once the one before is written: paho's queue runs dry in between. After a
  // report that did not come in time, slices go on without waiting until paho reports again:
  // a broker that stopped reading must not hold every slice for the whole limit.
  if (inSlice_ == 0 && awaiting_) {
    stalled_ = !awaitWritten(stalled_ ? std::chrono::milliseconds(0) : kWrittenLimit);
    awaiting_ = false;
    hold(false);
    // paho's receive thread, woken when the send thread let go of the lock after the slice,
    // is often still waiting for a core; handing the next slice over at once takes the lock
    // first, and a command waits another slice, or for seconds while paho's reports come late
    // and slices follow each other without a pause. Giving way lets it in; after every slice
    // it cost a third more CPU per published value, after every fourth nothing measurable.
    if (++slices_ % kGiveWayEvery == 0) std::this_thread::yield();
  }
  if (inSlice_ == 0) hold(true);
  bool last = ++inSlice_ == slice_;
  if (last) inSlice_ = 0;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(m.payload.data());  // paho copies it; the cast is its signature's
  msg.payloadlen = static_cast<int>(m.payload.size());
  msg.qos = 0;
  msg.retained = m.retain ? 1 : 0;
  MQTTAsync_responseOptions told = MQTTAsync_responseOptions_initializer;
  if (last) {
    told.onSuccess = onWritten;
    told.onFailure = onDropped;
    told.context = this;
    std::lock_guard lock(mu_);
    written_ = false;
  }
  // Without response options nothing is told when it is written, so paho calls nothing back.
  int rc = MQTTAsync_sendMessage(handle_, m.topic.c_str(), &msg, last ? &told : nullptr);
  if (last && rc == MQTTASYNC_SUCCESS) awaiting_ = true;
}

void PahoFeed::EndRound() { hold(false); }

void PahoFeed::Written() {
  {
    std::lock_guard lock(mu_);
    written_ = true;
  }
  cv_.notify_one();
}

bool PahoFeed::awaitWritten(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return written_; });
}

void PahoFeed::hold(bool on) {
  std::lock_guard lock(socketMu_);
  setOption(TCP_CORK, on ? 1 : 0);
}

void PahoFeed::AckNow() {
  std::lock_guard lock(socketMu_);
  setOption(TCP_QUICKACK, 1);
}

void PahoFeed::Attach(int socket) {
  std::lock_guard lock(socketMu_);
  if (socket_ >= 0) {
    setOption(TCP_CORK, 0);  // in case paho writes on after all
    ::close(socket_);
  }
  socket_ = socket;
}

void PahoFeed::setOption(int option, int value) {
  if (socket_ >= 0) ::setsockopt(socket_, IPPROTO_TCP, option, &value, sizeof value);
}

void PahoFeed::Detach() { Attach(-1); }

PahoFeed::~PahoFeed() { Detach(); }

}  // namespace velmora::mqtt
