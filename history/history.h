// The value history behind the page's charts: for every polled parameter, the last hour at read
// resolution and the last 24 hours as per-minute minimum, mean and maximum, in memory only.
//
// Memory has a fixed bound per parameter: kHourSamples samples of 8 bytes and kDayMinutes
// minutes of 16 bytes, at most 51,840 bytes of rings (kMaxRingBytes) plus about 150 bytes of
// bookkeeping. Rings grow only as far as they are filled, and a flat run of one value keeps only
// its first and last point, so parameters that change rarely cost a few hundred bytes. Values
// are kept as float: seven significant digits, enough for a chart.
//
// Time is the wall clock in whole seconds (unix time). A read arriving with an earlier stamp than
// the newest sample (the clock was set back) is filed at the newest sample's second. Failed reads
// leave a gap marker (a NaN sample); a parameter with no sample for 24 hours is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "history/ring.h"

namespace velmora::history {

// One read: unix seconds and the value; NaN marks the start of a gap (reads failing).
struct Sample {
  uint32_t t = 0;
  float v = 0;
};

// One minute: its start in unix seconds and the statistics of its good reads; all NaN for a
// minute in which every read failed.
struct MinuteStat {
  uint32_t t = 0;
  float min = 0, avg = 0, max = 0;
};

// At most one sample per second, so the raw ring always reaches back an hour, however fast the
// parameter is polled (several reads in one second keep the last; the minute keeps them all).
inline constexpr size_t kHourSamples = 3600;
inline constexpr size_t kDayMinutes = 1440;
inline constexpr uint32_t kHourSeconds = 3600;
inline constexpr uint32_t kDaySeconds = 86400;
inline constexpr size_t kMaxRingBytes = kHourSamples * sizeof(Sample) + kDayMinutes * sizeof(MinuteStat);
static_assert(sizeof(Sample) == 8 && sizeof(MinuteStat) == 16, "the documented bound assumes these sizes");

// The history of one parameter. Times passed in must not go back (History clamps them).
class ParamHistory {
 public:
  ParamHistory(size_t hourSamples = kHourSamples, size_t dayMinutes = kDayMinutes)
      : raw_(hourSamples), minutes_(dayMinutes) {}

  // A good read. A value that is not finite (a float register holding NaN) counts as a gap.
  void Add(uint32_t t, float v);
  // A failed read: one gap marker until the next good read.
  void Gap(uint32_t t);

  // The samples newer than an hour before `now`, oldest first, led by the newest older one
  // (so a line can enter the chart from its left edge).
  std::vector<Sample> Hour(uint32_t now) const;
  // The same for the minutes of the last 24 hours, the minute still running last.
  std::vector<MinuteStat> Day(uint32_t now) const;

  uint32_t newest() const { return newest_; }
  size_t bytes() const { return sizeof(*this) + raw_.bytes() + minutes_.bytes(); }

 private:
  struct OpenMinute {
    uint32_t t = 0;
    float min = 0, max = 0;
    double sum = 0;
    uint32_t count = 0;
    bool failed = false;
  };

  void pushSample(Sample s);
  void account(uint32_t t, const float* v);  // v null: a failed read
  void closeMinute();
  MinuteStat openStat() const;

  Ring<Sample> raw_;
  Ring<MinuteStat> minutes_;
  OpenMinute open_;
  bool hasOpen_ = false;
  uint32_t newest_ = 0;
};

// The histories of all parameters, fed by the gateway manager from the runners' threads and
// read by the API. One lock; every operation holds it for a bounded, short time.
class History {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The clock gives the time of each read; benchmarks and tests pass a made-up one.
  explicit History(Clock clock = [] { return std::chrono::system_clock::now(); });

  void Record(int64_t paramID, double value);
  void RecordGap(int64_t paramID);
  // Drops a parameter's history (the parameter was deleted).
  void Forget(int64_t paramID);

  struct Series {
    uint32_t now = 0;
    std::vector<Sample> hour;
    std::vector<MinuteStat> day;
  };
  // What is kept of one parameter; empty lists for one never read.
  Series Get(int64_t paramID) const;

  size_t Params() const;
  // Bytes of the rings and records held, without the allocator's own overhead.
  size_t MemoryBytes() const;

 private:
  uint32_t nowSeconds() const;
  void pruneLocked(uint32_t now);

  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<ParamHistory>> params_;
  uint32_t prunedMinute_ = 0;
};

}  // namespace velmora::history
