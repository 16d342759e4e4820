// The in-memory Modbus traffic log: the most recent requests of all gateways, numbered from 1,
// readable as a filtered copy and pushed live to subscribers. Appending sits on the path of
// every Modbus request, so it never waits for a subscriber. Nothing here can fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmora::core {
class JsonWriter;
}

namespace velmora::poller {

// One Modbus transaction.
struct ModbusEntry {
  int64_t ID = 0;
  std::string Ts;  // local YYYY-MM-DDTHH:MM:SS.mmm, set by Append when empty
  int64_t GatewayID = 0;
  int64_t DeviceID = 0;
  int SlaveID = 0;
  std::string Op;  // "read" or "write"
  std::string RegType;
  int Address = 0;
  int Quantity = 0;
  std::vector<int> Values;
  bool OK = false;
  std::string Err;
  int64_t DurMs = 0;
  std::string ParamPKey;
  std::string ParamName;
  std::string DeviceName;
  // How late a due read started against its schedule, for the bus diagnostics; -1 when not
  // known (writes, and reads whose path does not measure it). Not part of the entry's JSON.
  int64_t LagMs = -1;
};

// Writes an entry as its JSON object, keys in field order, empty optional members left out.
void WriteModbusEntry(core::JsonWriter& w, const ModbusEntry& e);

// Gateway and device filter over entries; 0 means any.
struct mbFilter {
  int64_t gatewayID = 0;
  int64_t deviceID = 0;
  bool matches(const ModbusEntry& e) const {
    return (gatewayID == 0 || gatewayID == e.GatewayID) && (deviceID == 0 || deviceID == e.DeviceID);
  }
};

// A subscriber's bounded queue. Producers never wait: a full queue refuses the entry.
class EntryQueue {
 public:
  explicit EntryQueue(size_t capacity) : capacity_(capacity) {}
  bool TryPush(const ModbusEntry& e);  // false when full or closed
  // Waits up to `limit` for the next entry. nullopt on time-out, or once the queue is closed
  // and empty (then closed() is true).
  std::optional<ModbusEntry> PopFor(std::chrono::milliseconds limit);
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ModbusEntry> items_;
  size_t capacity_;
  bool closed_ = false;
};

struct Subscription {
  uint64_t id = 0;
  std::shared_ptr<EntryQueue> queue;
  // Removes the subscriber, then closes its queue. Meant to be called once; later calls do nothing.
  std::function<void()> cancel;
};

class ModbusLog {
 public:
  static constexpr size_t kDefaultCapacity = 2000;
  static constexpr size_t kDefaultSubscriberBuffer = 256;

  explicit ModbusLog(size_t capacity = kDefaultCapacity) : cap_(capacity) {}

  // Assigns the next id (and the time stamp when Ts is empty), keeps the newest `capacity`
  // entries and offers a copy to every matching subscriber without waiting.
  void Append(ModbusEntry entry);
  // Held entries with an id above `since` that match, oldest first; with limit > 0 only the
  // newest `limit` of them. Never fails; no match gives an empty list.
  std::vector<ModbusEntry> Snapshot(const mbFilter& filter, int64_t since, int limit) const;
  // Registers a live subscriber whose queue holds `buffer` entries (256 when buffer <= 0).
  Subscription Subscribe(const mbFilter& filter, int buffer);

 private:
  struct mbSub {
    std::shared_ptr<EntryQueue> queue;
    mbFilter filter;
  };
  void unsubscribe(uint64_t id);

  // mu_ and subMu_ are never held together: the fan-out runs after the entry is stored.
  mutable std::shared_mutex mu_;
  size_t cap_;
  std::deque<ModbusEntry> entries_;
  int64_t nextID_ = 0;

  std::mutex subMu_;
  std::map<uint64_t, mbSub> subs_;
  uint64_t subID_ = 0;
};

// Local time as YYYY-MM-DDTHH:MM:SS.mmm, the stamp of traffic entries.
std::string TrafficStamp(std::chrono::system_clock::time_point t);

}  // namespace velmora::poller
