// The figures kept for one gateway or one device, in memory that never grows: plain counters
// since start, a ring of the latest round-trip and lag samples, fixed histogram buckets, and
// one slot per minute for the last hour. Nothing here allocates after construction, so the
// request path only adds to numbers. Not thread-safe: Diagnostics holds the lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::diag {

// How one request ended, as far as the counters tell.
enum class Outcome { Answered, Timeout, Crc, Framing, Exception, Other };

// Exception answers by code: slot N for the standard codes 1 to 11, slot 0 for any other.
inline constexpr size_t kExceptionSlots = 12;

// The outcome of a request from its error text (empty when it was answered), and the
// exception code when the slave answered with one.
struct Classified {
  Outcome outcome = Outcome::Answered;
  uint8_t code = 0;
};
Classified Classify(bool ok, std::string_view err);

// How a command ended. Every command the bridge took ends in exactly one of these.
enum class CommandEnd { Written, Failed, Refused, Expired, Dropped };

struct Counts {
  uint64_t requests = 0;
  uint64_t answers = 0;
  uint64_t timeouts = 0;
  uint64_t crcErrors = 0;
  uint64_t framingErrors = 0;
  uint64_t exceptions = 0;
  std::array<uint64_t, kExceptionSlots> byCode{};
  uint64_t otherErrors = 0;  // connection and system errors during a request
  uint64_t reconnects = 0;
  uint64_t connectFailures = 0;
  uint64_t written = 0;
  uint64_t failed = 0;
  uint64_t refused = 0;
  uint64_t expired = 0;
  uint64_t dropped = 0;
  uint64_t accepted = 0;  // commands queued; with the ends above this gives the queue length
  uint64_t busyMs = 0;    // time the line spent in requests

  uint64_t refusedQueued = 0;  // of `refused`, commands refused after they had been queued

  void add(const Classified& c, int64_t durMs);
  // `queued`: the command had been taken into a queue (counted in `accepted`) before it ended.
  void end(CommandEnd how, bool queued);
  uint64_t errors() const { return requests - answers; }
  // Commands still waiting in the queue.
  uint64_t queued() const;
};

// The figures since a reset: every counter less its value at the reset.
Counts Since(const Counts& now, const Counts& base);

// The latest samples of a duration in milliseconds; the oldest is overwritten.
class Window {
 public:
  static constexpr size_t kSize = 256;
  void add(uint32_t ms);
  void clear() { count_ = 0; next_ = 0; }

  struct Figures {
    size_t samples = 0;
    uint32_t median = 0, p95 = 0, max = 0;
  };
  // Nearest-rank quantiles over the held samples; all 0 without any.
  Figures figures() const;

 private:
  std::array<uint32_t, kSize> ms_{};
  size_t count_ = 0, next_ = 0;
};

// Cumulative histogram of a duration, with the bucket bounds Prometheus is shown.
class Histogram {
 public:
  static constexpr std::array<uint32_t, 12> kBoundsMs = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};
  void add(uint32_t ms);
  // Observations at or below kBoundsMs[i]; the last slot counts all of them (+Inf).
  const std::array<uint64_t, kBoundsMs.size() + 1>& buckets() const { return buckets_; }
  uint64_t count() const { return buckets_.back(); }
  uint64_t sumMs() const { return sumMs_; }

 private:
  std::array<uint64_t, kBoundsMs.size() + 1> buckets_{};
  uint64_t sumMs_ = 0;
};

// One slot per minute for the last hour; minutes are counted from the start of the process.
struct Minute {
  int64_t minute = -1;  // which minute the slot holds; -1 never used
  uint32_t requests = 0;
  uint32_t errors = 0;
  uint32_t busyMs = 0;
  uint64_t rttSumMs = 0;  // of answered requests
  uint32_t rttMaxMs = 0;
};

class HourSeries {
 public:
  static constexpr size_t kMinutes = 60;
  void add(int64_t minute, bool answered, uint32_t ms);
  // The `kMinutes` minutes up to and including `minute`, oldest first; a minute without
  // traffic is all zeros (with its number set).
  std::array<Minute, kMinutes> last(int64_t minute) const;
  // Time the line was busy in the minutes `from` to `to`, both included.
  uint64_t busyMs(int64_t from, int64_t to) const;
  void clear() { slots_ = {}; }

 private:
  std::array<Minute, kMinutes> slots_{};
};

// Everything kept for one gateway or device.
struct Record {
  Counts total;
  Counts base;  // `total` at the last reset
  Window rtt;
  Window lag;
  Histogram rttHist;
  Histogram lagHist;
  HourSeries hour;
};

}  // namespace velmora::diag
