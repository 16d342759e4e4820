// The gateway runner: the one task that talks to one gateway. It keeps the Modbus connection
// (reconnecting after a delay), schedules the reads of the gateway's enabled parameters, and
// performs queued commands between them, one request at a time with the gap after each.
// Everything here runs on the runner's own thread except enqueue and the stop operations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/models.h"
#include "modbus/client.h"
#include "poller/modbuslog.h"

namespace velmora::poller {

class Manager;

// One queued command. The device copy carries no parameter list.
struct writeCmd {
  Device dev;
  Parameter par;
  std::string payload;
};

// One scheduled read; points into the runner's fixed device list.
struct pollItem {
  const Device* dev = nullptr;
  const Parameter* par = nullptr;
  int pollSec = 0;  // 0 for one-time reads; negative = as often as possible
};

// The cyclic part of the poll loop, free of clocks and I/O: which item is due next, and how
// long to wait when none is.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinWait{10};
  static constexpr std::chrono::milliseconds kMaxWait{500};

  // Every item is due at `start`.
  Scheduler(std::vector<pollItem> items, Clock::time_point start);

  struct Pick {
    int index = -1;  // the due item to read, or -1 when none is due
    Clock::duration wait{};  // when none is due: until the earliest, within [10 ms, 500 ms]
  };
  // The due item with the earliest due time (ties: the earlier in the list).
  Pick next(Clock::time_point now) const;
  // Reschedules an item after its read ended at `after`: continuous items are due again at
  // once (behind every item due earlier), others one period later.
  void done(int index, Clock::time_point after);

  const pollItem& item(int index) const { return items_[index]; }
  size_t size() const { return items_.size(); }

 private:
  std::vector<pollItem> items_;
  std::vector<Clock::time_point> due_;
};

// Splits the enabled parameters of enabled devices into the one-time and the cyclic list, in
// device and parameter order, with each cyclic item's period.
void buildPollLists(const std::vector<Device>& devices, std::vector<pollItem>& once, std::vector<pollItem>& cyclic);
// The plan line logged at the start of every poll loop.
std::string planLine(int64_t gatewayID, const std::vector<pollItem>& once, const std::vector<pollItem>& cyclic);

// Connection address for the Modbus client: "rtu://<device>", "tcp://host:port" for Modbus TCP,
// "rtuovertcp://host:port" for every other kind.
std::string gatewayURL(const Gateway& gw);
// Upper-cased "E" is even, "O" odd; anything else (also "EVEN") none.
modbus::Parity parityOf(const std::string& stored);

// True when the error concerns one device (time-out, exception answer, damaged or foreign
// frame): only that parameter is marked. Every other error ends the connection.
bool isDeviceLevelErr(const Error& error);

class gwRunner {
 public:
  static constexpr size_t kQueueCapacity = 64;

  // gw and the devices must have their defaults applied.
  gwRunner(Gateway gw, std::vector<Device> devices, Manager& mgr);
  ~gwRunner();  // signals and waits
  gwRunner(const gwRunner&) = delete;
  gwRunner& operator=(const gwRunner&) = delete;

  void start();
  void signalStop();  // sets the stop signal without waiting
  void stop();        // sets the stop signal and waits until the task has ended
  // Waits up to `limit` for the task to end; true when it has.
  bool waitEnded(std::chrono::milliseconds limit);

  // Offers a command without waiting; a full queue drops it with a log line (false).
  bool enqueue(writeCmd cmd);

  const Gateway& gateway() const { return gw_; }
  const std::vector<Device>& devices() const { return devices_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wake { Timer, Command, Stop };

  void run(std::stop_token stop);
  Status pollLoop(modbus::Client& client);
  bool sleep(Clock::duration d);
  void pause(Clock::duration d);
  Wake waitForWork(Clock::duration d);
  std::optional<writeCmd> takeCommand();
  bool stopped() const { return stop_.stop_requested(); }

  // Reads (read.cpp).
  Status pollOne(modbus::Client& client, const Device& dev, const Parameter& par);
  Status readErr(const Device& dev, const Parameter& par, const Error& error);
  void publish(const Device& dev, const Parameter& par, double value, bool bit, bool isBit);
  void publishText(const Device& dev, const Parameter& par, const std::string& payload);

  // Writes (write.cpp).
  Status doWrite(modbus::Client& client, const writeCmd& cmd);
  Status doWriteMasked(modbus::Client& client, const writeCmd& cmd, double value, ModbusEntry& entry,
                       Clock::time_point start);
  Status writeFailed(const writeCmd& cmd, ModbusEntry& entry, const Error& error);

  ModbusEntry newEntry(const Device& dev, const Parameter& par, const char* op, int quantity) const;
  void log(const std::string& text) const;

  const Gateway gw_;
  const std::vector<Device> devices_;
  Manager& mgr_;

  std::stop_token stop_;  // the task's own stop signal, set at the top of run

  // The command queue and every wait of the task share this lock and condition, so a command
  // or the stop signal ends a wait at once.
  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<writeCmd> queue_;

  std::mutex endMu_;
  std::condition_variable endCv_;
  bool ended_ = false;

  std::jthread thread_;  // last member: started after everything above exists
};

}  // namespace velmora::poller
