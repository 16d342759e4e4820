#include "history/history.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::history {
namespace {

constexpr float kGap = std::numeric_limits<float>::quiet_NaN();

bool sameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool flat(const MinuteStat& m) { return sameValue(m.min, m.max); }

bool sameMinute(const MinuteStat& a, const MinuteStat& b) { return flat(a) && flat(b) && sameValue(a.min, b.min); }

// Pushes `next` onto a ring of time points, or, when it and the two newest points all hold one
// value, moves the newest point forward instead: a flat run keeps only its ends, and the line
// drawn through the ends is the line drawn through every point.
template <class T, class Same>
void pushPoint(Ring<T>& ring, const T& next, Same same) {
  if (ring.size() >= 2 && same(ring.back(), next) && same(ring.beforeBack(), next)) {
    ring.back().t = next.t;
    return;
  }
  ring.push(next);
}

// The elements newer than `from`, led by the newest one not newer (where a line comes from).
template <class T>
std::vector<T> since(const Ring<T>& ring, uint32_t from) {
  size_t first = ring.size();
  while (first > 0 && ring.at(first - 1).t > from) --first;
  if (first > 0) --first;
  std::vector<T> out;
  out.reserve(ring.size() - first + 1);
  for (size_t i = first; i < ring.size(); ++i) out.push_back(ring.at(i));
  return out;
}

uint32_t before(uint32_t now, uint32_t span) { return now > span ? now - span : 0; }

}  // namespace

void ParamHistory::Add(uint32_t t, float v) {
  if (!std::isfinite(v)) return Gap(t);
  t = std::max(t, newest_);
  newest_ = t;
  pushSample({t, v});
  account(t, &v);
}

void ParamHistory::Gap(uint32_t t) {
  t = std::max(t, newest_);
  newest_ = t;
  if (!raw_.empty() && !std::isnan(raw_.back().v)) pushSample({t, kGap});
  account(t, nullptr);
}

void ParamHistory::pushSample(Sample s) {
  // One sample per second: a later read in the same second replaces the value.
  if (!raw_.empty() && raw_.back().t == s.t) {
    raw_.back().v = s.v;
    return;
  }
  pushPoint(raw_, s, [](const Sample& a, const Sample& b) { return sameValue(a.v, b.v); });
}

void ParamHistory::account(uint32_t t, const float* v) {
  uint32_t minute = t - t % 60;
  if (hasOpen_ && open_.t != minute) closeMinute();
  if (!hasOpen_) {
    open_ = OpenMinute{.t = minute};
    hasOpen_ = true;
  }
  if (v == nullptr) {
    open_.failed = true;
    return;
  }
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
  if (open_.count == 0) return {open_.t, kGap, kGap, kGap};
  return {open_.t, open_.min, static_cast<float>(open_.sum / open_.count), open_.max};
}

void ParamHistory::closeMinute() {
  pushPoint(minutes_, openStat(), sameMinute);
  hasOpen_ = false;
}

std::vector<Sample> ParamHistory::Hour(uint32_t now) const { return since(raw_, before(now, kHourSeconds)); }

std::vector<MinuteStat> ParamHistory::Day(uint32_t now) const {
  std::vector<MinuteStat> out = since(minutes_, before(now, kDaySeconds));
  if (hasOpen_) out.push_back(openStat());
  return out;
}

History::History(Clock clock) : clock_(std::move(clock)) {}

uint32_t History::nowSeconds() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, std::numeric_limits<uint32_t>::max()));
}

void History::Record(int64_t paramID, double value) {
  const uint32_t now = nowSeconds();
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto& h = params_[paramID];
  if (!h) h = std::make_unique<ParamHistory>();
  h->Add(now, static_cast<float>(value));
}

void History::RecordGap(int64_t paramID) {
  const uint32_t now = nowSeconds();
  std::lock_guard lock(mu_);
  // A parameter never read has no line to break.
  auto it = params_.find(paramID);
  if (it != params_.end()) it->second->Gap(now);
}

void History::Forget(int64_t paramID) {
  std::lock_guard lock(mu_);
  params_.erase(paramID);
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
  // A node of the table: the next pointer and the key with its pointer, plus its bucket.
  size_t bytes = params_.bucket_count() * sizeof(void*);
  for (const auto& [id, h] : params_) bytes += sizeof(void*) + sizeof(id) + sizeof(h) + h->bytes();
  return bytes;
}

// Once a minute at most: parameters that were deleted or stopped being polled a day ago have
// nothing left to show.
void History::pruneLocked(uint32_t now) {
  uint32_t minute = now / 60;
  if (minute == prunedMinute_) return;
  prunedMinute_ = minute;
  std::erase_if(params_, [now](const auto& entry) { return entry.second->newest() + kDaySeconds < now; });
}

}  // namespace velmora::history
