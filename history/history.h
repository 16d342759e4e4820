// The value history behind the page's charts: for every polled parameter, the last hour at read
// resolution down to 5 seconds and the last 24 hours as per-minute minimum, mean and maximum, in
// memory only.
//
// Memory is bounded twice. Per parameter: kHourSamples points of 8 bytes and kDayMinutes minutes
// of 12 bytes, at most 23,040 bytes of rings (kMaxRingBytes) plus a record of 160 bytes (64-bit).
// For all parameters together: a byte budget (kDefaultBudgetBytes, 16 MiB; the bridge's
// -history-mb option). Rings grow only as far as they are filled, and a flat run of one value
// keeps only its first and last point in the hour, so parameters that change rarely cost little
// there. Once the budget is spent, rings stop growing and wrap at the size they have: with many
// parameters the hour and the day reach back less far, and memory stays put. Values are kept as
// float: seven significant digits, enough for a chart.
//
// Time is the wall clock in whole seconds (unix time). A read arriving with an earlier stamp than
// the newest sample (the clock was set back) is filed at the newest sample's second. Failed reads
// leave a gap marker (a NaN sample, a minute of NaN); a parameter with no read for 24 hours is
// forgotten.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "history/budget.h"
#include "history/ring.h"

namespace velmora::history {

// One point of the hour: unix seconds and the value; NaN marks the start of a gap (reads failing).
struct Sample {
  uint32_t t = 0;
  float v = 0;
};

// One minute as kept: the statistics of its good reads, all NaN for a minute in which every read
// failed. Its time is its place in the ring.
struct MinuteStat {
  float min = 0, avg = 0, max = 0;
};

// A minute as handed out: its start in unix seconds and its statistics.
struct Minute {
  uint32_t t = 0;
  MinuteStat stat;
};

// One point per 5-second slot: reads closer together replace the slot's value with the newest,
// so 720 points reach back an hour however fast the parameter is polled (the minute still counts
// every read). A failed read always gets its own gap marker, so a failure is never hidden by the
// next good read; a value that keeps failing and recovering within seconds can thus fill the ring
// before the hour is over.
inline constexpr uint32_t kHourStep = 5;
inline constexpr size_t kHourSamples = 720;
inline constexpr size_t kDayMinutes = 1440;
inline constexpr uint32_t kHourSeconds = 3600;
inline constexpr uint32_t kDaySeconds = 86400;
inline constexpr size_t kMaxRingBytes = kHourSamples * sizeof(Sample) + kDayMinutes * sizeof(MinuteStat);
inline constexpr size_t kDefaultBudgetBytes = size_t{16} << 20;
static_assert(sizeof(Sample) == 8 && sizeof(MinuteStat) == 12, "the documented bound assumes these sizes");

// The history of one parameter. Times passed in must not go back (History clamps them). Its
// rings take their storage from the budget passed in; bytes() is what it holds.
class ParamHistory {
 public:
  ParamHistory(size_t hourSamples = kHourSamples, size_t dayMinutes = kDayMinutes)
      : raw_(hourSamples), minutes_(dayMinutes) {}

  // A good read. A value that is not finite (a float register holding NaN) counts as a gap.
  void Add(uint32_t t, float v, Budget& budget);
  // A failed read: one gap marker until the next good read.
  void Gap(uint32_t t, Budget& budget);

  // The samples newer than an hour before `now`, oldest first, led by the newest older one
  // (so a line can enter the chart from its left edge).
  std::vector<Sample> Hour(uint32_t now) const;
  // The same for the minutes of the last 24 hours that had reads, the minute still running last.
  std::vector<Minute> Day(uint32_t now) const;

  uint32_t newest() const { return newest_; }
  size_t bytes() const { return sizeof(*this) + raw_.bytes() + minutes_.bytes(); }

 private:
  struct OpenMinute {
    uint32_t t = 0;
    float min = 0, max = 0;
    double sum = 0;
    uint32_t count = 0;
  };

  void pushSample(Sample s, Budget& budget);
  void account(uint32_t t, const float* v, Budget& budget);  // v null: a failed read
  void closeMinute(uint32_t next, Budget& budget);
  MinuteStat openStat() const;
  uint32_t minuteAt(size_t i) const { return lastMinute_ - static_cast<uint32_t>(minutes_.size() - 1 - i) * 60; }

  Ring<Sample> raw_;
  Ring<MinuteStat> minutes_;
  uint32_t lastMinute_ = 0;  // the start of the newest minute in minutes_
  OpenMinute open_;
  bool hasOpen_ = false;
  uint32_t newest_ = 0;
};

// A value read of one parameter.
struct Reading {
  int64_t paramID = 0;
  double value = 0;
};

// The histories of all parameters, fed by the gateway manager from the runners' threads and
// read by the API. One lock; every operation holds it for a bounded, short time.
class History {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The clock gives the time of each read; benchmarks and tests pass a made-up one.
  explicit History(Clock clock = [] { return std::chrono::system_clock::now(); },
                   size_t budgetBytes = kDefaultBudgetBytes);

  // Bytes for all histories together; 0 keeps none: Record and RecordGap then return before
  // reading the clock or taking the lock. Meant for start-up: lowering it later stops growth but
  // frees nothing already held.
  void SetBudget(size_t bytes);

  void Record(int64_t paramID, double value);
  // The values one request brought, under one lock.
  void Record(std::span<const Reading> readings);
  void RecordGap(int64_t paramID);
  // Drops a parameter's history (the parameter was deleted).
  void Forget(int64_t paramID);

  struct Series {
    uint32_t now = 0;
    std::vector<Sample> hour;
    std::vector<Minute> day;
  };
  // What is kept of one parameter; empty lists for one never read.
  Series Get(int64_t paramID) const;

  size_t Params() const;
  // Bytes taken from the budget: the rings and the parameters' records (the table's bucket
  // array, a pointer or two per parameter, is not counted), without the allocator's own overhead.
  size_t MemoryBytes() const;

 private:
  uint32_t nowSeconds() const;
  void pruneLocked(uint32_t now);
  ParamHistory* findOrAddLocked(int64_t paramID);
  void eraseLocked(std::unordered_map<int64_t, std::unique_ptr<ParamHistory>>::iterator it);

  Clock clock_;
  std::atomic<bool> off_;  // the budget is 0
  mutable std::mutex mu_;
  Budget budget_;
  std::unordered_map<int64_t, std::unique_ptr<ParamHistory>> params_;
  uint32_t prunedMinute_ = 0;
};

}  // namespace velmora::history
