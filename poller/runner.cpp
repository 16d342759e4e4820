#include "poller/runner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/log.h"
#include "poller/poller.h"

namespace velmora::poller {
namespace {

std::string trimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string hex4(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// ---- scheduler ----

Scheduler::Scheduler(std::vector<pollItem> items, Clock::time_point start)
    : items_(std::move(items)), due_(items_.size(), start) {}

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

void Scheduler::done(int index, Clock::time_point after) {
  int period = items_[index].pollSec;
  due_[index] = period < 0 ? after : after + std::chrono::seconds(period);
}

void buildPollLists(const std::vector<Device>& devices, std::vector<pollItem>& once, std::vector<pollItem>& cyclic) {
  for (const Device& dev : devices) {
    if (!dev.Enabled) continue;
    for (const Parameter& par : dev.Params) {
      if (!par.Enabled) continue;
      if (par.ReadOnce) {
        once.push_back({&dev, &par, 0});
        continue;
      }
      int period = par.PollSeconds != 0 ? par.PollSeconds : (dev.PollSeconds != 0 ? dev.PollSeconds : 5);
      cyclic.push_back({&dev, &par, period});
    }
  }
}

std::string planLine(int64_t gatewayID, const std::vector<pollItem>& once, const std::vector<pollItem>& cyclic) {
  std::string head = "[gw " + std::to_string(gatewayID) + "] pollLoop: ";
  if (once.empty() && cyclic.empty()) return head + "0 включённых параметров — шина простаивает";
  std::string items;
  for (size_t i = 0; i < cyclic.size() && i < 8; ++i) {
    if (i > 0) items += ", ";
    const pollItem& it = cyclic[i];
    items += it.dev->Name + "/" + it.par->PKey + "@0x" + hex4(it.par->Address) + "/" + std::to_string(it.pollSec) + "s";
  }
  if (cyclic.size() > 8) items += ", …";
  return head + std::to_string(cyclic.size()) + " циклических + " + std::to_string(once.size()) +
         " одноразовых параметров [" + items + "]";
}

std::string gatewayURL(const Gateway& gw) {
  if (gw.ConnType == "serial") return "rtu://" + trimSpace(gw.SerialDevice);
  std::string hostPort = gw.Host + ":" + std::to_string(gw.Port);
  if (gw.ConnType == "tcpnative") return "tcp://" + hostPort;
  return "rtuovertcp://" + hostPort;
}

modbus::Parity parityOf(const std::string& stored) {
  if (stored.size() == 1) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(stored[0])));
    if (c == 'E') return modbus::Parity::Even;
    if (c == 'O') return modbus::Parity::Odd;
  }
  return modbus::Parity::None;
}

// ---- runner ----

gwRunner::gwRunner(Gateway gw, std::vector<Device> devices, Manager& mgr)
    : gw_(std::move(gw)), devices_(std::move(devices)), mgr_(mgr) {}

gwRunner::~gwRunner() { stop(); }

void gwRunner::start() {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void gwRunner::signalStop() {
  thread_.request_stop();
}

void gwRunner::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool gwRunner::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(endMu_);
  return endCv_.wait_for(lock, limit, [&] { return ended_; });
}

bool gwRunner::enqueue(writeCmd cmd) {
  {
    std::lock_guard lock(qmu_);
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(std::move(cmd));
      qcv_.notify_all();
      return true;
    }
  }
  log("очередь команд переполнена");
  return false;
}

std::optional<writeCmd> gwRunner::takeCommand() {
  std::lock_guard lock(qmu_);
  if (queue_.empty()) return std::nullopt;
  writeCmd cmd = std::move(queue_.front());
  queue_.pop_front();
  return cmd;
}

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

gwRunner::Wake gwRunner::waitForWork(Clock::duration d) {
  std::unique_lock lock(qmu_);
  bool command = qcv_.wait_for(lock, stop_, d, [&] { return !queue_.empty(); });
  if (stopped()) return Wake::Stop;
  return command ? Wake::Command : Wake::Timer;
}

void gwRunner::log(const std::string& text) const {
  core::Log("[gw " + std::to_string(gw_.ID) + "] " + text);
}

void gwRunner::run(std::stop_token stop) {
  stop_ = stop;
  const auto reconnect = std::chrono::milliseconds(gw_.ReconnectMs);
  const std::string delay = std::to_string(gw_.ReconnectMs);
  while (!stopped()) {
    modbus::ClientConfig cfg;
    cfg.baud = gw_.Baud;
    cfg.dataBits = gw_.DataBits;
    cfg.parity = parityOf(gw_.Parity);
    cfg.stopBits = gw_.StopBits;
    cfg.timeout = std::chrono::milliseconds(gw_.TimeoutMs);
    auto client = modbus::NewClient(gatewayURL(gw_), cfg);
    Status opened = client ? (*client)->Open() : Status(std::unexpected(client.error()));
    if (!opened) {
      mgr_.setGatewayStatus(gw_.ID, false, opened.error().text);
      log("подключение не удалось: " + opened.error().text + " (повтор через " + delay + " мс)");
      if (!sleep(reconnect)) break;
      continue;
    }
    mgr_.setGatewayStatus(gw_.ID, true, "");
    log("подключено к " + gw_.Host + ":" + std::to_string(gw_.Port));
    Status ended = pollLoop(**client);
    (*client)->Close();
    if (stopped()) break;
    std::string why = ended ? std::string() : ended.error().text;
    mgr_.setGatewayStatus(gw_.ID, false, why);
    log(why + " — переподключение через " + delay + " мс");
    if (!sleep(reconnect)) break;
  }
  std::lock_guard lock(endMu_);
  ended_ = true;
  endCv_.notify_all();
}

Status gwRunner::pollLoop(modbus::Client& client) {
  std::vector<pollItem> once, cyclic;
  buildPollLists(devices_, once, cyclic);
  core::Log(planLine(gw_.ID, once, cyclic));
  const auto gap = std::chrono::milliseconds(gw_.GapMs);

  for (const pollItem& it : once) {
    if (stopped()) return {};
    if (Status st = pollOne(client, *it.dev, *it.par); !st) return st;
    pause(gap);
  }

  Scheduler sched(std::move(cyclic), Clock::now());
  while (true) {
    if (stopped()) return {};
    if (auto cmd = takeCommand()) {
      if (Status st = doWrite(client, *cmd); !st) return st;
      pause(gap);
      continue;
    }
    Scheduler::Pick pick = sched.next(Clock::now());
    if (pick.index < 0) {
      // A command that ends the wait is taken at the top of the next turn.
      if (waitForWork(pick.wait) == Wake::Stop) return {};
      continue;
    }
    const pollItem& it = sched.item(pick.index);
    Status st = pollOne(client, *it.dev, *it.par);
    sched.done(pick.index, Clock::now());
    if (!st) return st;
    pause(gap);
  }
}

}  // namespace velmora::poller
