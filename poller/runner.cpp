/*
 * Runs the polling of one gateway on its own thread. run connects through the client factory,
 * reports the gateway online, and calls pollLoop until the connection fails or a stop is
 * requested; it then waits the reconnect delay and tries again. pollLoop reads the one-time items
 * first, then alternates between queued write commands, which always go first, and the Scheduler's
 * next due item, merging due neighbours into one request when batch reads are on. Commands arrive
 * from other threads through enqueue and adopt under qmu_, the lock every wait of the task also
 * uses. When run ends it fails leftover commands and sets ended_, which a successor's
 * awaitPredecessor waits for before opening its own connection.
 */
#include "poller/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/text.h"
#include "core/threadname.h"
#include "core/validate.h"
#include "core/wakeup.h"
#include "poller/batch.h"

namespace velmora::poller {

// ---- scheduler ----

Scheduler::Scheduler(std::vector<pollItem> items, Clock::time_point start)
    : items_(std::move(items)), due_(items_.size(), start) {}

// One pass over due_ finds both the earliest due item and the earliest future time. The strict <
// keeps the lower index on ties. Example: nothing due and the nearest item due 3 ms from now gives
// a wait of 10 ms; 2 s from now gives 500 ms; an empty list gives kMaxWait.
Scheduler::Pick Scheduler::next(Clock::time_point now) const {
  int best = -1;
  bool anyLater = false;
  Clock::time_point earliestLater{};
  for (size_t i = 0; i < due_.size(); ++i) {
    if (due_[i] <= now) {
      if (best < 0 || due_[i] < due_[best]) best = static_cast<int>(i);
    } else if (!anyLater || due_[i] < earliestLater) {
      anyLater = true;
      earliestLater = due_[i];
    }
  }
  if (best >= 0) return {best, {}};
  if (!anyLater) return {-1, kMaxWait};
  return {-1, std::clamp<Clock::duration>(earliestLater - now, kMinWait, kMaxWait)};
}

// The period counts from the end of the read, not from the previous due time, so each cycle is
// longer by the read's own duration. Example: period 5 and a read ending at T makes the item due
// at T+5 s. A negative period makes it due at `after`, later than every item already due, so it
// queues behind them.
void Scheduler::done(int index, Clock::time_point after) {
  int period = items_[index].pollSec;
  due_[index] = period < 0 ? after : after + std::chrono::seconds(period);
}

std::string rowProblem(const Device& dev, const Parameter& par) {
  if (Status st = core::ValidateDevice(dev); !st) return st.error().text;
  if (Status st = core::ValidateParameter(par); !st) return st.error().text;
  return {};
}

// The stored pointers point into `devices`, so that vector must not change while the lists are
// used. The period is the parameter's own, else the device's, else 5 s; zero means unset, and a
// negative value passes through as continuous. Disabled and invalid rows are skipped without a
// word here; reportRefusedRows reports the invalid ones.
void buildPollLists(const std::vector<Device>& devices, std::vector<pollItem>& once, std::vector<pollItem>& cyclic) {
  for (const Device& dev : devices) {
    if (!dev.Enabled) continue;
    for (const Parameter& par : dev.Params) {
      if (!par.Enabled || !rowProblem(dev, par).empty()) continue;
      if (par.ReadOnce) {
        once.push_back({&dev, &par, 0});
        continue;
      }
      int period = par.PollSeconds != 0 ? par.PollSeconds : (dev.PollSeconds != 0 ? dev.PollSeconds : 5);
      cyclic.push_back({&dev, &par, period});
    }
  }
}

// Only the first eight cyclic items are listed, followed by "…". One-time items are only counted.
std::string planLine(int64_t gatewayID, const std::vector<pollItem>& once, const std::vector<pollItem>& cyclic) {
  std::string head = "[gw " + std::to_string(gatewayID) + "] pollLoop: ";
  if (once.empty() && cyclic.empty()) return head + "0 включённых параметров — шина простаивает";
  std::string items;
  for (size_t i = 0; i < cyclic.size() && i < 8; ++i) {
    if (i > 0) items += ", ";
    const pollItem& it = cyclic[i];
    items += it.dev->Name + "/" + it.par->PKey + "@0x" + core::Hex4(static_cast<unsigned>(it.par->Address)) + "/" + std::to_string(it.pollSec) + "s";
  }
  if (cyclic.size() > 8) items += ", …";
  return head + std::to_string(cyclic.size()) + " циклических + " + std::to_string(once.size()) +
         " одноразовых параметров [" + items + "]";
}

std::string gatewayURL(const Gateway& gw) {
  if (gw.ConnType == ConnKind::Serial) return "rtu://" + std::string(core::TrimSpace(gw.SerialDevice));
  std::string hostPort = gw.Host + ":" + std::to_string(gw.Port);
  if (gw.ConnType == ConnKind::TcpNative) return "tcp://" + hostPort;
  return "rtuovertcp://" + hostPort;
}

std::string endpointName(const Gateway& gw) {
  if (gw.ConnType == ConnKind::Serial) return std::string(core::TrimSpace(gw.SerialDevice));
  return gw.Host + ":" + std::to_string(gw.Port);
}

ClientFactory RealClients() {
  return [](const Gateway& gw, const modbus::ClientConfig& cfg) { return modbus::NewClient(gatewayURL(gw), cfg); };
}

// Only a single-character value counts, in either case.
modbus::Parity parityOf(const std::string& stored) {
  if (stored.size() == 1) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(stored[0])));
    if (c == 'E') return modbus::Parity::Even;
    if (c == 'O') return modbus::Parity::Odd;
  }
  return modbus::Parity::None;
}

// ---- runner ----

gwRunner::gwRunner(Gateway gw, std::vector<Device> devices, RunnerHost& host, RunnerOptions options,
                   uint64_t generation)
    : gw_(std::move(gw)), devices_(std::move(devices)), host_(host), options_(std::move(options)),
      generation_(generation) {
  // targets_ holds pointers into devices_, which is const and never resized, so they stay valid
  // for the runner's life. A repeated parameter ID keeps the last row.
  for (const Device& dev : devices_) {
    for (const Parameter& par : dev.Params) targets_[par.ID] = Target{&dev, &par};
  }
}

gwRunner::~gwRunner() { stop(); }

void gwRunner::start(std::shared_ptr<gwRunner> predecessor) {
  thread_ = std::jthread([this, pred = std::move(predecessor)](std::stop_token st) mutable { run(st, std::move(pred)); });
}

void gwRunner::signalStop() { thread_.request_stop(); }

// A runner that was never started has no joinable thread, so the destructor can call this safely.
void gwRunner::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool gwRunner::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(endMu_);
  return endCv_.wait_for(lock, limit, [&] { return ended_; });
}

const gwRunner::Target* gwRunner::find(int64_t paramID) const {
  auto it = targets_.find(paramID);
  return it == targets_.end() ? nullptr : &it->second;
}

// Checks run in order: unknown parameter, then not connected, then full queue. connected_ is read
// without the lock, so a command can still be queued just as the connection drops. run's
// failQueued then finishes it. Prompt wake-ups are switched on once per burst of commands, and
// only while run has set tid_.
Status gwRunner::enqueue(writeCmd cmd) {
  const Target* t = find(cmd.paramID);
  if (t == nullptr) {
    Error why{kErrParamChanged, ErrorKind::Unavailable};
    refuse(cmd, nullptr, why);
    return std::unexpected(why);
  }
  if (!connected()) {
    Error why{kErrNotConnected, ErrorKind::Unavailable};
    refuse(cmd, t, why);
    return std::unexpected(why);
  }
  {
    std::lock_guard lock(qmu_);
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(std::move(cmd));
      if (!prompt_ && tid_ != 0) prompt_ = core::SetPromptWakeups(tid_, true);
      qcv_.notify_all();
      return {};
    }
  }
  // The full-queue path finishes the ticket itself rather than through refuse.
  log(kErrQueueFull);
  Error why{kErrQueueFull, ErrorKind::Unavailable};
  if (cmd.ticket) cmd.ticket->finish(std::unexpected(why));
  return std::unexpected(why);
}

void gwRunner::adopt(std::deque<writeCmd> commands) {
  if (commands.empty()) return;
  std::lock_guard lock(qmu_);
  for (writeCmd& c : commands) {
    if (queue_.size() >= kQueueCapacity) break;  // cannot happen: both queues share the capacity
    queue_.push_back(std::move(c));
  }
  qcv_.notify_all();
}

std::deque<writeCmd> gwRunner::takeQueued() {
  std::lock_guard lock(qmu_);
  // Leaves queue_ empty, so later commands go to this runner's own queue again.
  return std::exchange(queue_, {});
}

std::optional<writeCmd> gwRunner::takeCommand() {
  std::lock_guard lock(qmu_);
  if (queue_.empty()) {
    // Every command queued so far is written: back to polling's slice.
    if (prompt_) {
      core::SetPromptWakeups(0, false);
      prompt_ = false;
    }
    return std::nullopt;
  }
  writeCmd cmd = std::move(queue_.front());
  queue_.pop_front();
  return cmd;
}

// The predicate is always false, so a queued command does not end this wait; only the timeout or
// the stop signal does. It returns false once stopped.
bool gwRunner::sleep(Clock::duration d) {
  if (d > Clock::duration::zero()) {
    std::unique_lock lock(qmu_);
    qcv_.wait_for(lock, stop_, d, [] { return false; });
  }
  return !stopped();
}

void gwRunner::pause(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  sleep(d);
}

// A stop wins over a waiting command; the command stays queued for failQueued at the end of run.
gwRunner::Wake gwRunner::waitForWork(Clock::duration d) {
  std::unique_lock lock(qmu_);
  bool command = qcv_.wait_for(lock, stop_, d, [&] { return !queue_.empty(); });
  if (stopped()) return Wake::Stop;
  return command ? Wake::Command : Wake::Timer;
}

void gwRunner::log(const std::string& text) const { core::Log("[gw " + std::to_string(gw_.ID) + "] " + text); }

void gwRunner::reportGateway(bool online, const std::string& errorText) {
  host_.setGatewayStatus(gw_.ID, generation_, online, errorText);
}

// Waits in 50 ms steps, so a stop of this runner is noticed even if the predecessor never ends.
void gwRunner::awaitPredecessor(std::shared_ptr<gwRunner> predecessor) {
  if (!predecessor) return;
  while (!stopped() && !predecessor->waitEnded(std::chrono::milliseconds(50))) {
  }
}

// Only enabled rows on enabled devices are checked, so disabled ones get no failure status.
void gwRunner::reportRefusedRows() {
  for (const Device& dev : devices_) {
    for (const Parameter& par : dev.Params) {
      if (!dev.Enabled || !par.Enabled) continue;
      std::string why = rowProblem(dev, par);
      if (why.empty()) continue;
      markFailed(dev.ID, par.ID, "не опрашивается: " + why);
      log(dev.Name + "/" + par.PKey + " не опрашивается: " + why);
    }
  }
}

// The serial settings are passed for every connection kind. A factory error is returned as is, and
// an Open failure becomes this call's error.
Result<std::unique_ptr<modbus::Client>> gwRunner::connect() {
  modbus::ClientConfig cfg;
  cfg.baud = gw_.Baud;
  cfg.dataBits = gw_.DataBits;
  cfg.parity = parityOf(gw_.Parity);
  cfg.stopBits = gw_.StopBits;
  cfg.timeout = std::chrono::milliseconds(gw_.TimeoutMs);
  auto client = options_.makeClient(gw_, cfg);
  if (!client) return client;
  if (Status opened = (*client)->Open(); !opened) return std::unexpected(opened.error());
  return client;
}

// tid_ is set under qmu_ because enqueue reads it under the same lock. stop_ must be set before
// the first sleep or wait, since both wait on it.
void gwRunner::run(std::stop_token stop, std::shared_ptr<gwRunner> predecessor) {
  core::NameThread("runner " + std::to_string(gw_.ID));
  {
    std::lock_guard lock(qmu_);
    tid_ = ::gettid();
  }
  stop_ = stop;
  reportRefusedRows();
  awaitPredecessor(std::move(predecessor));
  // The delay is never below options_.minReconnect, whatever the gateway stores.
  const auto reconnect = std::max(std::chrono::milliseconds(gw_.ReconnectMs), options_.minReconnect);
  const std::string delay = std::to_string(reconnect.count());
  while (!stopped()) {
    auto client = connect();
    if (!client) {
      // Queued commands cannot be written without a connection, so they are finished before the
      // offline status goes out.
      failQueued(kErrNotConnected);
      reportGateway(false, client.error().text);
      log("подключение не удалось: " + client.error().text + " (повтор через " + delay + " мс)");
      if (!sleep(reconnect)) break;
      continue;
    }
    connected_ = true;  // before the status says online, so a command sent on seeing it is taken
    reportGateway(true, "");
    log("подключено к " + endpointName(gw_));
    Status ended = pollLoop(**client);
    // Cleared before Close, so enqueue refuses new commands while the client closes.
    connected_ = false;
    (*client)->Close();
    if (stopped()) break;
    failQueued(kErrNotConnected);
    // A loop that ended without error leaves the status error empty.
    std::string why = ended ? std::string() : ended.error().text;
    reportGateway(false, why);
    log(why + " — переподключение через " + delay + " мс");
    if (!sleep(reconnect)) break;
  }
  connected_ = false;
  {
    // The thread is about to go, and its id may go to another: no one may ask for it again.
    std::lock_guard lock(qmu_);
    // Cleared before the thread exits, so a later enqueue cannot turn on prompt wake-ups for a
    // thread id that may be reused.
    tid_ = 0;
  }
  failQueued(kErrGatewayStopped);
  std::lock_guard lock(endMu_);
  ended_ = true;
  endCv_.notify_all();
}

Status gwRunner::pollLoop(modbus::Client& client) {
  std::vector<pollItem> once, cyclic;
  buildPollLists(devices_, once, cyclic);
  core::Log(planLine(gw_.ID, once, cyclic));
  // Cleared here so the first read on the new connection is always decoded and delivered.
  lastRead_.clear();  // a new connection: every value is taken afresh
  const auto gap = std::chrono::milliseconds(gw_.GapMs);
  if (Status st = readOnceItems(client, once, gap); !st) return st;

  Scheduler sched(std::move(cyclic), Clock::now());
  // Items whose merged read the device refused: read one by one while this connection lasts.
  std::vector<bool> alone(static_cast<size_t>(sched.size()), false);
  while (true) {
    if (stopped()) return {};
    if (auto cmd = takeCommand()) {
      if (Status st = runCommand(client, std::move(*cmd)); !st) return st;
      pause(gap);
      continue;
    }
    const Clock::time_point now = Clock::now();
    Scheduler::Pick pick = sched.next(now);
    if (pick.index < 0) {
      // A command that ends the wait is taken at the top of the next turn.
      if (waitForWork(pick.wait) == Wake::Stop) return {};
      continue;
    }
    // Candidates must be due now, not flagged alone, and readable with the anchor in one request.
    const std::vector<int> batch = batchFor(sched, pick.index, now, alone);
    // Measures from the anchor's due time. Example: due at T, picked at T+30 ms, so lag is 30.
    const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(now - sched.dueAt(pick.index));
    Result<bool> read = readItems(client, sched.items(), batch, lag.count());
    const Clock::time_point after = Clock::now();
    // A false result means the device refused the merged request. Its items stay due and are read
    // singly on the next turns, so a command queued meanwhile still goes first.
    if (read && !*read) {
      // Still due: the next turns read them one by one, commands going first as always.
      for (int i : batch) alone[static_cast<size_t>(i)] = true;
    } else {
      for (int i : batch) sched.done(i, after);
    }
    // Any error here ends the connection, and run reconnects.
    if (!read) return std::unexpected(read.error());
    pause(gap);
  }
}

// Each merged group is marked done before it is read, so a later index is never read twice. A
// refused group is read again item by item, with the gap before each request. A stop ends the pass
// early without error.
Status gwRunner::readOnceItems(modbus::Client& client, std::span<const pollItem> once, Clock::duration gap) {
  std::vector<bool> done(once.size(), false);
  for (size_t i = 0; i < once.size(); ++i) {
    if (done[i]) continue;
    if (stopped()) return {};
    std::vector<int> batch = onceBatchFor(once, static_cast<int>(i), done);
    for (int j : batch) done[static_cast<size_t>(j)] = true;
    Result<bool> read = readItems(client, once, batch);
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      for (int j : batch) {
        if (stopped()) return {};
        pause(gap);
        if (Result<bool> single = readItems(client, once, {j}); !single) return std::unexpected(single.error());
      }
    }
    pause(gap);
  }
  return {};
}

std::vector<int> gwRunner::batchFor(const Scheduler& sched, int anchor, Clock::time_point now,
                                    const std::vector<bool>& alone) const {
  // Without batch reads, or for an item whose merge was refused, the request holds the anchor
  // alone.
  if (!gw_.BatchReads || alone[static_cast<size_t>(anchor)]) return {anchor};
  const pollItem& a = sched.item(anchor);
  std::vector<int> candidates;
  for (int i = 0; i < sched.size(); ++i) {
    if (!alone[static_cast<size_t>(i)] && sched.isDue(i, now) && sameBatch(sched.item(i), a)) candidates.push_back(i);
  }
  return batchAround(sched.items(), std::move(candidates), anchor, batchLimits(gw_, a.par->RegType));
}

std::vector<int> gwRunner::onceBatchFor(std::span<const pollItem> once, int anchor, const std::vector<bool>& done) const {
  if (!gw_.BatchReads) return {anchor};
  const pollItem& a = once[static_cast<size_t>(anchor)];
  std::vector<int> candidates;
  for (size_t i = 0; i < once.size(); ++i) {
    if (!done[i] && sameBatch(once[i], a)) candidates.push_back(static_cast<int>(i));
  }
  return batchAround(once, std::move(candidates), anchor, batchLimits(gw_, a.par->RegType));
}

}  // namespace velmora::poller
