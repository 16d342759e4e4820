#include "history/history.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::history {
namespace {

using Points = std::vector<std::pair<uint32_t, float>>;

Points points(const std::vector<Sample>& samples) {
  Points out;
  for (const Sample& s : samples) out.emplace_back(s.t, s.v);
  return out;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// NaN compares unequal to itself; the gap markers are checked by position.
void expectPoints(const std::vector<Sample>& got, const Points& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(points(got));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].t, want[i].first) << i;
    if (std::isnan(want[i].second)) {
      EXPECT_TRUE(std::isnan(got[i].v)) << i;
    } else {
      EXPECT_EQ(got[i].v, want[i].second) << i;
    }
  }
}

constexpr uint32_t kT0 = 1'700'000'040;  // a minute's start

// Budgets for tests that are not about the budget.
Budget& plenty() {
  static Budget b(size_t{1} << 30);
  return b;
}

void read(ParamHistory& h, uint32_t t, float v) { std::isnan(v) ? h.Gap(t, plenty()) : h.Add(t, v, plenty()); }

// Reads (value) or failed reads (NaN) at the given seconds, and the hour that results.
TEST(ParamHistoryTest, HourKeepsOnePointPerSlot) {
  struct Case {
    const char* name;
    Points reads;
    Points want;
  };
  const Case cases[] = {
      {"a changed read in each slot", {{0, 1}, {5, 2}, {10, 3}}, {{0, 1}, {5, 2}, {10, 3}}},
      {"reads in one slot keep the newest", {{0, 1}, {2, 2}, {4, 3}, {5, 4}, {9, 4}}, {{4, 3}, {9, 4}}},
      {"a flat run keeps its ends", {{0, 5}, {5, 5}, {10, 5}, {15, 5}, {20, 6}}, {{0, 5}, {15, 5}, {20, 6}}},
      {"a clock set back files the read at the newest second", {{10, 1}, {5, 2}, {15, 3}}, {{10, 2}, {15, 3}}},
      {"failed reads leave one gap marker", {{0, 1}, {5, kNaN}, {10, kNaN}, {15, kNaN}, {20, 1}}, {{0, 1}, {5, kNaN}, {20, 1}}},
      {"a failure inside a slot still breaks the line", {{0, 1}, {1, kNaN}, {2, 2}, {3, 3}}, {{0, 1}, {1, kNaN}, {3, 3}}},
      {"failures before any read leave nothing", {{0, kNaN}, {1, kNaN}, {2, 4}}, {{2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamHistory h;
    for (auto [t, v] : c.reads) read(h, kT0 + t, v);
    Points want;
    for (auto [t, v] : c.want) want.emplace_back(kT0 + t, v);
    expectPoints(h.Hour(kT0 + 30), want);
  }
}

TEST(ParamHistoryTest, NotFiniteValueIsAGap) {
  ParamHistory h;
  h.Add(kT0, 1, plenty());
  h.Add(kT0 + 5, std::numeric_limits<float>::infinity(), plenty());
  h.Add(kT0 + 10, 2, plenty());
  expectPoints(h.Hour(kT0 + 10), {{kT0, 1}, {kT0 + 5, kNaN}, {kT0 + 10, 2}});
}

// The window reaches back an hour, led by the newest older point so the line enters the chart.
TEST(ParamHistoryTest, HourWindowStartsWithThePointBeforeIt) {
  ParamHistory h;
  for (auto [t, v] : Points{{0, 1}, {100, 2}, {3000, 3}, {4000, 4}}) h.Add(kT0 + t, v, plenty());
  expectPoints(h.Hour(kT0 + 4000), {{kT0 + 100, 2}, {kT0 + 3000, 3}, {kT0 + 4000, 4}});
  expectPoints(h.Hour(kT0 + 9000), {{kT0 + 4000, 4}});
}

std::vector<uint32_t> minuteTimes(const std::vector<Minute>& day) {
  std::vector<uint32_t> out;
  for (const Minute& m : day) out.push_back(m.t - kT0);
  return out;
}

TEST(ParamHistoryTest, SmallRingsWrapAroundInOrder) {
  ParamHistory h(4, 3);
  for (uint32_t i = 0; i < 11; ++i) h.Add(kT0 + 60 * i, static_cast<float>(i), plenty());
  expectPoints(h.Hour(kT0 + 600), {{kT0 + 420, 7}, {kT0 + 480, 8}, {kT0 + 540, 9}, {kT0 + 600, 10}});
  std::vector<Minute> day = h.Day(kT0 + 600);
  EXPECT_EQ(minuteTimes(day), (std::vector<uint32_t>{420, 480, 540, 600}));  // three closed, one running
  for (size_t i = 0; i < day.size(); ++i) EXPECT_EQ(day[i].stat.avg, 7 + i);
  EXPECT_LE(h.bytes(), sizeof(ParamHistory) + 4 * sizeof(Sample) + 3 * sizeof(MinuteStat));
}

TEST(ParamHistoryTest, MinutesHoldMinMeanAndMaxOfGoodReads) {
  ParamHistory h;
  // Minute 0: four reads. Minute 1: a read and failures. Minute 2: failures only. Minute 3: running.
  for (auto [t, v] : Points{{0, 1}, {10, 2}, {20, 3}, {59, 6}, {60, 4}, {70, kNaN}, {120, kNaN}, {150, kNaN}, {185, 8}, {190, 9}}) {
    read(h, kT0 + t, v);
  }
  std::vector<Minute> day = h.Day(kT0 + 190);
  ASSERT_EQ(minuteTimes(day), (std::vector<uint32_t>{0, 60, 120, 180}));
  EXPECT_EQ(day[0].stat.min, 1);
  EXPECT_EQ(day[0].stat.avg, 3);
  EXPECT_EQ(day[0].stat.max, 6);
  EXPECT_EQ(day[1].stat.min, 4);
  EXPECT_EQ(day[1].stat.max, 4);
  const MinuteStat& failed = day[2].stat;
  EXPECT_TRUE(std::isnan(failed.min) && std::isnan(failed.avg) && std::isnan(failed.max));
  EXPECT_EQ(day[3].stat.avg, 8.5f);
}

// A minute's place in the ring is its time: minutes without a read take a place too (a
// parameter polled every other minute fills the ring twice as fast) but are left out of the day,
// so the line goes on across them; a silence longer than the ring leaves nothing of before it.
TEST(ParamHistoryTest, MinutesWithoutReadsKeepTheirPlaces) {
  ParamHistory h(8, 4);
  for (uint32_t m : {0, 2, 4}) h.Add(kT0 + 60 * m, static_cast<float>(m), plenty());
  EXPECT_EQ(minuteTimes(h.Day(kT0 + 240)), (std::vector<uint32_t>{0, 120, 240}));
  h.Add(kT0 + 360, 6, plenty());  // the ring of four now holds minutes 2 to 5
  std::vector<Minute> day = h.Day(kT0 + 360);
  ASSERT_EQ(minuteTimes(day), (std::vector<uint32_t>{120, 240, 360}));
  EXPECT_EQ(day[0].stat.avg, 2);
  EXPECT_EQ(day[1].stat.avg, 4);
  h.Add(kT0 + 60 * 10, 10, plenty());
  EXPECT_EQ(minuteTimes(h.Day(kT0 + 60 * 10)), (std::vector<uint32_t>{360, 600}));
  h.Add(kT0 + 60 * 20, 20, plenty());
  EXPECT_EQ(minuteTimes(h.Day(kT0 + 60 * 20)), (std::vector<uint32_t>{1200}));
}

// Two days of a value that changes with every read, once a second: the rings stop at their
// capacity and still cover the hour (a point per slot) and the day.
TEST(ParamHistoryTest, FullRingsStayWithinTheBound) {
  ParamHistory h;
  const uint32_t end = kT0 + 2 * kDaySeconds;
  for (uint32_t t = kT0; t <= end; ++t) h.Add(t, static_cast<float>(t % 1000), plenty());
  std::vector<Sample> hour = h.Hour(end);
  ASSERT_EQ(hour.size(), kHourSamples);
  EXPECT_GT(hour.front().t, end - kHourSeconds);
  EXPECT_EQ(hour.back().t, end);
  for (size_t i = 1; i < hour.size(); ++i) ASSERT_EQ(hour[i].t / kHourStep, hour[i - 1].t / kHourStep + 1) << i;
  std::vector<Minute> day = h.Day(end);
  ASSERT_EQ(day.size(), kDayMinutes + 1);  // the full ring and the running minute
  EXPECT_EQ(day.back().t, end - end % 60);
  for (size_t i = 1; i < day.size(); ++i) ASSERT_EQ(day[i].t, day[i - 1].t + 60) << i;
  EXPECT_LE(h.bytes(), sizeof(ParamHistory) + kMaxRingBytes);
}

// Storage doubles while the budget allows; then the ring wraps at the size it has, keeping the
// newest elements in order, and grows again once bytes are given back.
TEST(RingTest, GrowsWithinTheBudgetAndWrapsAtItsSize) {
  Budget budget(24 * sizeof(int));
  Ring<int> ring(100);
  for (int i = 0; i < 40; ++i) ring.push(i, budget);
  EXPECT_EQ(ring.room(), 16u);  // 8, then 16; 32 would pass the budget
  EXPECT_EQ(budget.used(), 16 * sizeof(int));
  ASSERT_EQ(ring.size(), 16u);
  for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring.at(i), 24 + static_cast<int>(i));

  budget.SetLimit(100 * sizeof(int));
  for (int i = 40; i < 50; ++i) ring.push(i, budget);
  EXPECT_EQ(ring.room(), 32u);
  ASSERT_EQ(ring.size(), 26u);
  for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring.at(i), 24 + static_cast<int>(i));

  Budget none(0);
  Ring<int> starved(100);
  starved.push(1, none);
  EXPECT_TRUE(starved.empty());
  EXPECT_EQ(starved.bytes(), 0u);
}

struct FakeClock {
  std::chrono::system_clock::time_point now{std::chrono::seconds(kT0)};
  History::Clock fn() {
    return [this] { return now; };
  }
  void advance(int seconds) { now += std::chrono::seconds(seconds); }
};

TEST(HistoryTest, RecordsOnTheClockItIsGiven) {
  FakeClock clock;
  History hist(clock.fn());
  hist.RecordGap(1);  // never read: nothing to break
  EXPECT_EQ(hist.Params(), 0u);
  hist.Record(1, 21.5);
  clock.advance(1);
  hist.RecordGap(1);
  clock.advance(1);
  hist.Record(1, 22);
  hist.Record(2, 1);
  History::Series s = hist.Get(1);
  EXPECT_EQ(s.now, kT0 + 2);
  expectPoints(s.hour, {{kT0, 21.5f}, {kT0 + 1, kNaN}, {kT0 + 2, 22}});
  ASSERT_EQ(s.day.size(), 1u);
  EXPECT_EQ(s.day[0].stat.avg, 21.75f);
  EXPECT_TRUE(hist.Get(99).hour.empty());

  hist.Forget(1);
  EXPECT_TRUE(hist.Get(1).hour.empty());
  EXPECT_EQ(hist.Params(), 1u);
}

TEST(HistoryTest, ForgetsParametersSilentForADay) {
  FakeClock clock;
  History hist(clock.fn());
  hist.Record(1, 1);
  hist.Record(2, 2);
  clock.advance(kDaySeconds - 60);
  hist.Record(2, 3);
  clock.advance(120);  // parameter 1 last read a day and a minute ago
  hist.Record(2, 4);
  EXPECT_EQ(hist.Params(), 1u);
  EXPECT_TRUE(hist.Get(1).hour.empty());
  EXPECT_FALSE(hist.Get(2).hour.empty());
}

// Twenty parameters read every 5 seconds on a budget that holds a fraction of their hours: the
// rings stop growing, keep the newest reads, and grow again once a forgotten parameter's bytes
// are back. A budget of nothing keeps nothing.
TEST(HistoryTest, StaysWithinItsBudget) {
  FakeClock clock;
  const size_t limit = 64 << 10;
  History hist(clock.fn(), limit);
  auto readAll = [&](int params, int seconds) {
    for (int s = 0; s < seconds; s += 5, clock.advance(5)) {
      for (int p = 1; p <= params; ++p) hist.Record(p, p * 1000 + s);
    }
  };
  readAll(20, 2 * 3600);
  EXPECT_LE(hist.MemoryBytes(), limit);
  EXPECT_GT(hist.MemoryBytes(), limit * 3 / 4);
  const uint32_t now = hist.Get(1).now;
  size_t shortest = kHourSamples;
  for (int p = 1; p <= 20; ++p) {
    std::vector<Sample> hour = hist.Get(p).hour;
    ASSERT_FALSE(hour.empty()) << p;
    EXPECT_EQ(hour.back().t, now - 5) << p;
    EXPECT_EQ(hour.back().v, p * 1000 + 2 * 3600 - 5) << p;
    shortest = std::min(shortest, hour.size());
  }
  EXPECT_LT(shortest, kHourSamples / 2);

  for (int p = 11; p <= 20; ++p) hist.Forget(p);
  readAll(10, 3600);
  EXPECT_LE(hist.MemoryBytes(), limit);
  for (int p = 1; p <= 10; ++p) EXPECT_GT(hist.Get(p).hour.size(), shortest) << p;

  History off(clock.fn(), 0);
  off.Record(1, 1);
  EXPECT_EQ(off.Params(), 0u);
  EXPECT_TRUE(off.Get(1).day.empty());
  EXPECT_EQ(off.MemoryBytes(), 0u);
}

}  // namespace
}  // namespace velmora::history
