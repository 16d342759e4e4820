/*
 * Implements the traffic log declared in the header. Append numbers and stamps each entry under
 * the log's shared mutex and trims the deque to its capacity. After releasing that mutex, it takes
 * the subscriber mutex and offers a copy to each matching subscriber's bounded EntryQueue.
 * Snapshot copies matching entries under a shared lock. Subscribe registers a queue and returns a
 * cancel function that unregisters it and closes the queue.
 */
#include "poller/modbuslog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/json.h"

namespace velmora::poller {

std::string TrafficStamp(std::chrono::system_clock::time_point t) {
  // Before the epoch the count is negative, and C++ division truncates toward zero, so the
  // remainder is negative too.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Example: ms = -1500 gives secs -1 and frac -500, corrected to secs -2 and frac 500. That is 2
  // s before the epoch plus 500 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  char text[40];
  // The format yields 19 characters for a four-digit year, and ".mmm" adds 4 more, so 23
  // characters plus the terminator fit the 40-byte buffer.
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", frac);
  return text;
}

void WriteModbusEntry(core::JsonWriter& w, const ModbusEntry& e) {
  w.BeginObject();
  w.Key("id").Int(e.ID);
  w.Key("ts").String(e.Ts);
  w.Key("gatewayId").Int(e.GatewayID);
  // A DeviceID of 0 counts as no device and leaves the key out, like an empty Values, Err or name
  // below. Keys without such a test, ok and durMs among them, are always written.
  if (e.DeviceID != 0) w.Key("deviceId").Int(e.DeviceID);
  w.Key("slaveId").Int(e.SlaveID);
  w.Key("op").String(e.Op);
  w.Key("regType").String(e.RegType);
  w.Key("address").Int(e.Address);
  w.Key("quantity").Int(e.Quantity);
  if (!e.Values.empty()) {
    w.Key("values").BeginArray();
    for (int v : e.Values) w.Int(v);
    w.EndArray();
  }
  w.Key("ok").Bool(e.OK);
  if (!e.Err.empty()) w.Key("err").String(e.Err);
  w.Key("durMs").Int(e.DurMs);
  if (!e.ParamPKey.empty()) w.Key("paramPKey").String(e.ParamPKey);
  if (!e.ParamName.empty()) w.Key("paramName").String(e.ParamName);
  if (!e.DeviceName.empty()) w.Key("deviceName").String(e.DeviceName);
  w.EndObject();
}

bool EntryQueue::TryPush(const ModbusEntry& e) {
  {
    std::lock_guard lock(mu_);
    // Refuses without waiting. Append ignores the result, so that subscriber simply misses the
    // entry.
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(e);
  }
  // Notifying after the lock is released lets the woken consumer take mu_ at once.
  cv_.notify_one();
  return true;
}

std::optional<ModbusEntry> EntryQueue::PopFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wake-ups. A limit of 0 makes this a non-blocking poll.
  cv_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
  // After Close, the entries still held are handed out before nullopt is returned.
  if (items_.empty()) return std::nullopt;
  ModbusEntry e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void EntryQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EntryQueue::closed() const {
  std::lock_guard lock(mu_);
  // This stays false until the queue is drained, so a consumer that reads until closed() sees
  // every entry pushed before Close.
  return closed_ && items_.empty();
}

void ModbusLog::Append(ModbusEntry entry) {
  {
    std::unique_lock lock(mu_);
    // Ids grow by one per call even when cap_ is 0 and nothing is kept.
    entry.ID = ++nextID_;
    if (entry.Ts.empty()) entry.Ts = TrafficStamp(std::chrono::system_clock::now());
    // With 2000 held and cap_ 2000, the oldest is dropped first, so the size never passes cap_.
    if (entries_.size() >= cap_ && !entries_.empty()) entries_.pop_front();
    if (cap_ > 0) entries_.push_back(entry);
  }
  // The scope above has already released mu_, so both locks are never held together.
  std::lock_guard lock(subMu_);
  for (auto& [id, sub] : subs_) {
    if (sub.filter.matches(entry)) sub.queue->TryPush(entry);
  }
}

std::vector<ModbusEntry> ModbusLog::Snapshot(const mbFilter& filter, int64_t since, int limit) const {
  std::vector<ModbusEntry> out;
  std::shared_lock lock(mu_);
  for (const ModbusEntry& e : entries_) {
    if (e.ID > since && filter.matches(e)) out.push_back(e);
  }
  // Keeps the tail: with 4 matches and limit 2, the first 2 are erased.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) {
    out.erase(out.begin(), out.end() - limit);
  }
  return out;
}

Subscription ModbusLog::Subscribe(const mbFilter& filter, int buffer) {
  size_t room = buffer > 0 ? static_cast<size_t>(buffer) : kDefaultSubscriberBuffer;
  auto queue = std::make_shared<EntryQueue>(room);
  uint64_t id;
  {
    std::lock_guard lock(subMu_);
    id = ++subID_;
    subs_[id] = mbSub{queue, filter};
  }
  // The flag is shared by every copy of cancel, so only the first call runs the body.
  auto done = std::make_shared<std::once_flag>();
  // The log outlives every subscription (both live until the process ends).
  auto cancel = [this, id, queue, done] {
    std::call_once(*done, [&] {
      // Unregistering first stops Append from pushing. Close then wakes any consumer blocked in
      // PopFor.
      unsubscribe(id);
      queue->Close();
    });
  };
  return Subscription{id, queue, cancel};
}

void ModbusLog::unsubscribe(uint64_t id) {
  std::lock_guard lock(subMu_);
  subs_.erase(id);
}

}  // namespace velmora::poller
