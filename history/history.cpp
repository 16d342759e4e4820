#include "history/history.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace velmora::history {
namespace {

constexpr float kGap = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A minute that had no read at all (a parameter polled less often than once a minute, or not
// polled for a while) keeps its place in the ring with this marker and is left out of the answer,
// so the line goes on across it; a minute whose reads all failed is a gap (NaN) and breaks it.
// Good values are finite, so an infinite mean is never a real minute.
constexpr MinuteStat kUnread{kGap, kInf, kGap};

bool unread(const MinuteStat& m) { return std::isinf(m.avg); }

bool sameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A node of the parameters' table: the next pointer and the key with its pointer.
constexpr size_t kRecordBytes = sizeof(void*) + sizeof(int64_t) + sizeof(std::unique_ptr<ParamHistory>) + sizeof(ParamHistory);

// The samples newer than `from`, led by the newest one not newer (where a line comes from).
std::vector<Sample> since(const Ring<Sample>& ring, uint32_t from) {
  size_t first = ring.size();
  while (first > 0 && ring.at(first - 1).t > from) --first;
  if (first > 0) --first;
  std::vector<Sample> out;
  out.reserve(ring.size() - first);
  for (size_t i = first; i < ring.size(); ++i) out.push_back(ring.at(i));
  return out;
}

uint32_t before(uint32_t now, uint32_t span) { return now > span ? now - span : 0; }

}  // namespace

void ParamHistory::Add(uint32_t t, float v, Budget& budget) {
  if (!std::isfinite(v)) return Gap(t, budget);
  t = std::max(t, newest_);
  newest_ = t;
  pushSample({t, v}, budget);
  account(t, &v, budget);
}

void ParamHistory::Gap(uint32_t t, Budget& budget) {
  t = std::max(t, newest_);
  newest_ = t;
  if (!raw_.empty() && !std::isnan(raw_.back().v)) raw_.push({t, kGap}, budget);
  account(t, nullptr, budget);
}

void ParamHistory::pushSample(Sample s, Budget& budget) {
  if (raw_.empty() || std::isnan(raw_.back().v)) return raw_.push(s, budget);
  const Sample& last = raw_.back();
  // A later read in the same slot replaces the slot's value.
  if (last.t / kHourStep == s.t / kHourStep) {
    raw_.back() = s;
    return;
  }
  // A flat run keeps only its ends: the newest point moves forward instead of a new one, and the
  // line drawn through the ends is the line drawn through every point.
  if (raw_.size() >= 2 && sameValue(last.v, s.v) && sameValue(raw_.beforeBack().v, s.v)) {
    raw_.back().t = s.t;
    return;
  }
  raw_.push(s, budget);
}

void ParamHistory::account(uint32_t t, const float* v, Budget& budget) {
  uint32_t minute = t - t % 60;
  if (hasOpen_ && open_.t != minute) closeMinute(minute, budget);
  if (!hasOpen_) {
    open_ = OpenMinute{.t = minute};
    hasOpen_ = true;
  }
  if (v == nullptr) return;
  if (open_.count == 0) {
    open_.min = open_.max = *v;
  } else {
    open_.min = std::min(open_.min, *v);
    open_.max = std::max(open_.max, *v);
  }
  open_.sum += *v;
  ++open_.count;
}

MinuteStat ParamHistory::openStat() const {
  if (open_.count == 0) return {kGap, kGap, kGap};
  return {open_.min, static_cast<float>(open_.sum / open_.count), open_.max};
}

// Closes the running minute before the one starting at `next`. Its place in the ring is its
// time, so the minutes without a read in between take their places too; after a silence longer
// than the ring, nothing in it is worth keeping.
void ParamHistory::closeMinute(uint32_t next, Budget& budget) {
  hasOpen_ = false;
  const uint32_t unreadMinutes = (next - open_.t) / 60 - 1;
  if (unreadMinutes >= minutes_.capacity()) {
    minutes_.clear();
    return;
  }
  minutes_.push(openStat(), budget);
  for (uint32_t i = 0; i < unreadMinutes; ++i) minutes_.push(kUnread, budget);
  lastMinute_ = next - 60;
}

std::vector<Sample> ParamHistory::Hour(uint32_t now) const { return since(raw_, before(now, kHourSeconds)); }

std::vector<Minute> ParamHistory::Day(uint32_t now) const {
  const uint32_t from = before(now, kDaySeconds);
  size_t first = minutes_.size();
  while (first > 0 && minuteAt(first - 1) > from) --first;
  // Led by the newest older minute that had reads, where the line comes from.
  for (size_t i = first; i > 0; --i) {
    if (!unread(minutes_.at(i - 1))) {
      first = i - 1;
      break;
    }
  }
  std::vector<Minute> out;
  for (size_t i = first; i < minutes_.size(); ++i) {
    if (!unread(minutes_.at(i))) out.push_back({minuteAt(i), minutes_.at(i)});
  }
  if (hasOpen_) out.push_back({open_.t, openStat()});
  return out;
}

History::History(Clock clock, size_t budgetBytes)
    : clock_(std::move(clock)), off_(budgetBytes == 0), budget_(budgetBytes) {}

void History::SetBudget(size_t bytes) {
  std::lock_guard lock(mu_);
  budget_.SetLimit(bytes);
  off_.store(bytes == 0, std::memory_order_relaxed);
}

uint32_t History::nowSeconds() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, std::numeric_limits<uint32_t>::max()));
}

ParamHistory* History::findOrAddLocked(int64_t paramID) {
  auto it = params_.find(paramID);
  if (it != params_.end()) return it->second.get();
  if (!budget_.Take(kRecordBytes)) return nullptr;
  return params_.emplace(paramID, std::make_unique<ParamHistory>()).first->second.get();
}

void History::eraseLocked(std::unordered_map<int64_t, std::unique_ptr<ParamHistory>>::iterator it) {
  budget_.Give(kRecordBytes - sizeof(ParamHistory) + it->second->bytes());
  params_.erase(it);
}

void History::Record(int64_t paramID, double value) {
  const Reading reading{paramID, value};
  Record(std::span(&reading, 1));
}

void History::Record(std::span<const Reading> readings) {
  if (off_.load(std::memory_order_relaxed)) return;
  const uint32_t now = nowSeconds();
  std::lock_guard lock(mu_);
  pruneLocked(now);
  for (const Reading& r : readings) {
    if (ParamHistory* h = findOrAddLocked(r.paramID)) h->Add(now, static_cast<float>(r.value), budget_);
  }
}

void History::RecordGap(int64_t paramID) {
  if (off_.load(std::memory_order_relaxed)) return;
  const uint32_t now = nowSeconds();
  std::lock_guard lock(mu_);
  // A parameter never read has no line to break.
  auto it = params_.find(paramID);
  if (it != params_.end()) it->second->Gap(now, budget_);
}

void History::Forget(int64_t paramID) {
  std::lock_guard lock(mu_);
  if (auto it = params_.find(paramID); it != params_.end()) eraseLocked(it);
}

History::Series History::Get(int64_t paramID) const {
  Series out;
  out.now = nowSeconds();
  std::lock_guard lock(mu_);
  auto it = params_.find(paramID);
  if (it == params_.end()) return out;
  out.hour = it->second->Hour(out.now);
  out.day = it->second->Day(out.now);
  return out;
}

size_t History::Params() const {
  std::lock_guard lock(mu_);
  return params_.size();
}

size_t History::MemoryBytes() const {
  std::lock_guard lock(mu_);
  return budget_.used();
}

// Once a minute at most: parameters that were deleted or stopped being polled a day ago have
// nothing left to show, and what they held goes back to the budget.
void History::pruneLocked(uint32_t now) {
  uint32_t minute = now / 60;
  if (minute == prunedMinute_) return;
  prunedMinute_ = minute;
  for (auto it = params_.begin(); it != params_.end();) {
    auto next = std::next(it);
    if (it->second->newest() + kDaySeconds < now) eraseLocked(it);
    it = next;
  }
}

}  // namespace velmora::history
