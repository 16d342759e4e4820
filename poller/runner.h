// The gateway runner: the one task that talks to one gateway. It keeps the Modbus connection
// (reconnecting after a delay), schedules the reads of the gateway's enabled parameters, and
// performs queued commands between them, one request at a time with the gap after each.
// Everything here runs on the runner's own thread except the queue operations and stopping.
// It reaches the world only through its host (reports), its client factory (the bus) and its
// options (timings), so its behaviour is tested on a scripted transport.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/models.h"
#include "modbus/client.h"
#include "poller/command.h"
#include "poller/modbuslog.h"
#include "poller/runner_host.h"

namespace velmora::poller {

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
  std::span<const pollItem> items() const { return items_; }
  int size() const { return static_cast<int>(items_.size()); }
  bool isDue(int index, Clock::time_point now) const { return due_[index] <= now; }
  Clock::time_point dueAt(int index) const { return due_[index]; }

 private:
  std::vector<pollItem> items_;
  std::vector<Clock::time_point> due_;
};

// Why a stored device or parameter cannot be polled (a bound it breaks, such as a slave id
// above 247 or a quantity the bus cannot carry), or "" when it can. Such rows are left out of
// the poll lists and shown with this reason; the rest of the gateway works on.
std::string rowProblem(const Device& dev, const Parameter& par);

// Splits the enabled parameters of enabled devices into the one-time and the cyclic list, in
// device and parameter order, with each cyclic item's period. Rows with a problem are left out.
void buildPollLists(const std::vector<Device>& devices, std::vector<pollItem>& once, std::vector<pollItem>& cyclic);
// The plan line logged at the start of every poll loop.
std::string planLine(int64_t gatewayID, const std::vector<pollItem>& once, const std::vector<pollItem>& cyclic);

// Connection address for the Modbus client: "rtu://<device>", "tcp://host:port" for Modbus TCP,
// "rtuovertcp://host:port" for every other kind.
std::string gatewayURL(const Gateway& gw);
// What the log names as the gateway's far end: the serial device path, or host:port.
std::string endpointName(const Gateway& gw);
// Upper-cased "E" is even, "O" odd; anything else (also "EVEN") none.
modbus::Parity parityOf(const std::string& stored);

// The lower-cased markers that make an error a matter of one device or parameter rather than
// of the connection: time-outs, exception answers, damaged or foreign frames, and requests the
// client refused because of the parameter's own settings.
std::span<const std::string_view> DeviceLevelMarkers();
// Input registers and discrete inputs have no write function: a command for one must never
// become a write of the holding register or coil at the same address.
bool writableRegister(const Parameter& p);

// True when the error's text contains one of the markers: only that parameter is marked.
// Every other error ends the connection.
bool isDeviceLevelErr(const Error& error);

class gwRunner {
 public:
  static constexpr size_t kQueueCapacity = 64;

  // gw and the devices must have their defaults applied. `generation` goes with every gateway
  // status report, so the host can ignore a replaced runner that is still finishing.
  gwRunner(Gateway gw, std::vector<Device> devices, RunnerHost& host, RunnerOptions options = {},
           uint64_t generation = 0);
  ~gwRunner();  // signals and waits
  gwRunner(const gwRunner&) = delete;
  gwRunner& operator=(const gwRunner&) = delete;

  // Starts the task. With a predecessor (the runner this one replaces), the connection is
  // opened only once the predecessor has ended, so a serial port or a converter that takes one
  // client at a time is never asked twice.
  void start(std::shared_ptr<gwRunner> predecessor = nullptr);
  void signalStop();  // sets the stop signal without waiting
  void stop();        // sets the stop signal and waits until the task has ended
  // Waits up to `limit` for the task to end; true when it has.
  bool waitEnded(std::chrono::milliseconds limit);

  // Offers a command without waiting. Refused when the parameter is not this runner's
  // (kErrParamChanged), when the gateway is not connected (kErrNotConnected, logged) or when
  // the queue is full (kErrQueueFull, logged); a refused command's ticket is finished.
  Status enqueue(writeCmd cmd);
  // Takes over the queued commands of the runner this one replaces: they keep their age and
  // are written once connected, or expire.
  void adopt(std::deque<writeCmd> commands);
  // Takes every queued command out (the manager hands them to the successor).
  std::deque<writeCmd> takeQueued();

  bool connected() const { return connected_.load(); }
  const Gateway& gateway() const { return gw_; }
  const std::vector<Device>& devices() const { return devices_; }
  uint64_t generation() const { return generation_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wake { Timer, Command, Stop };

  // A parameter of this runner with its device.
  struct Target {
    const Device* dev = nullptr;
    const Parameter* par = nullptr;
  };

  void run(std::stop_token stop, std::shared_ptr<gwRunner> predecessor);
  void awaitPredecessor(std::shared_ptr<gwRunner> predecessor);
  void reportRefusedRows();
  Result<std::unique_ptr<modbus::Client>> connect();
  void reportGateway(bool online, const std::string& errorText);
  Status pollLoop(modbus::Client& client);
  bool sleep(Clock::duration d);
  void pause(Clock::duration d);
  Wake waitForWork(Clock::duration d);
  std::optional<writeCmd> takeCommand();
  bool stopped() const { return stop_.stop_requested(); }
  const Target* find(int64_t paramID) const;

  // Reads (read.cpp, batches in batch.h).
  Status readOnceItems(modbus::Client& client, std::span<const pollItem> once, Clock::duration gap);
  std::vector<int> batchFor(const Scheduler& sched, int anchor, Clock::time_point now, const std::vector<bool>& alone) const;
  std::vector<int> onceBatchFor(std::span<const pollItem> once, int anchor, const std::vector<bool>& done) const;
  // lagMs: how late the request starts against the first item's schedule (-1: not scheduled).
  Result<bool> readItems(modbus::Client& client, std::span<const pollItem> items, const std::vector<int>& batch,
                         int64_t lagMs = -1);
  Result<bool> readBatch(modbus::Client& client, std::span<const pollItem* const> batch, int64_t lagMs);
  void deliverWords(const Device& dev, const Parameter& par, std::span<const uint16_t> words);
  void deliverBit(const Device& dev, const Parameter& par, const std::vector<bool>& bits, size_t offset);
  bool sameAsLast(const Parameter& par, std::span<const uint16_t> words);
  void remember(const Parameter& par, std::span<const uint16_t> words, double value, uint64_t epoch);
  // Every failure report of a parameter goes through here, so its remembered read is dropped.
  void markFailed(int64_t deviceID, int64_t paramID, const std::string& errorText);
  void logFallback(std::span<const pollItem* const> batch, const ModbusEntry& entry);
  ModbusEntry batchEntry(std::span<const pollItem* const> batch) const;
  void publish(const Device& dev, const Parameter& par, double value, bool bit, bool isBit);

  // Commands (write.cpp). runCommand returns an error only when the connection must end.
  Status runCommand(modbus::Client& client, writeCmd cmd);
  void failQueued(const char* why);
  void refuse(const writeCmd& cmd, const Target* target, const Error& why);
  Status doWrite(modbus::Client& client, const Target& t, const std::string& payload);
  Status doWriteMasked(modbus::Client& client, const Target& t, double value, ModbusEntry& entry,
                       Clock::time_point start);
  Status writeFailed(const Target& t, ModbusEntry& entry, const Error& error);

  ModbusEntry newEntry(const Device& dev, const Parameter& par, const char* op, int quantity) const;
  void log(const std::string& text) const;

  const Gateway gw_;
  const std::vector<Device> devices_;
  std::unordered_map<int64_t, Target> targets_;  // every parameter, disabled ones included
  RunnerHost& host_;
  const RunnerOptions options_;
  const uint64_t generation_;

  // The last good read of each parameter of at most four registers on this connection (task
  // thread only): when a read brings the same words again and nothing published has been
  // forgotten since, the value, its text and its payload are the same, so only the status
  // time and the history move. Longer ones (strings) are decoded every time.
  struct LastRead {
    uint64_t words = 0;  // the words packed, first in the high bits
    size_t count = 0;
    double value = 0;
    uint64_t epoch = 0;  // the host's publish epoch when its payload was handed over
  };
  std::unordered_map<int64_t, LastRead> lastRead_;
  std::vector<history::Reading> sameReads_;  // of the request being delivered

  std::stop_token stop_;  // the task's own stop signal, set at the top of run
  std::atomic<bool> connected_{false};

  // The command queue and every wait of the task share this lock and condition, so a command
  // or the stop signal ends a wait at once.
  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<writeCmd> queue_;
  // While commands wait, the task's thread asks for prompt wake-ups (core/wakeup.h): woken by
  // the answer to the request on the line, it then does not wait out the broker's time slice.
  // Polling alone keeps the default slice, which costs less CPU per poll.
  bool prompt_ = false;
  pid_t tid_ = 0;  // the task's thread while run lasts

  std::mutex endMu_;
  std::condition_variable endCv_;
  bool ended_ = false;

  std::jthread thread_;  // last member: started after everything above exists
};

}  // namespace velmora::poller
