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

// Reads (value) or failed reads (NaN) at the given seconds, and the hour that results.
TEST(ParamHistoryTest, HourKeepsReadsAsPoints) {
  struct Case {
    const char* name;
    Points reads;
    Points want;
  };
  const Case cases[] = {
      {"every changed read", {{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}}},
      {"a flat run keeps its ends", {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 6}}, {{0, 5}, {3, 5}, {4, 6}}},
      {"two reads in one second keep the later", {{0, 1}, {0, 2}, {1, 3}}, {{0, 2}, {1, 3}}},
      {"a clock set back files the read at the newest second", {{10, 1}, {5, 2}, {11, 3}}, {{10, 2}, {11, 3}}},
      {"failed reads leave one gap marker", {{0, 1}, {1, kNaN}, {2, kNaN}, {3, kNaN}, {4, 1}}, {{0, 1}, {1, kNaN}, {4, 1}}},
      {"failures before any read leave nothing", {{0, kNaN}, {1, kNaN}, {2, 4}}, {{2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamHistory h;
    for (auto [t, v] : c.reads) std::isnan(v) ? h.Gap(kT0 + t) : h.Add(kT0 + t, v);
    Points want;
    for (auto [t, v] : c.want) want.emplace_back(kT0 + t, v);
    expectPoints(h.Hour(kT0 + 10), want);
  }
}

TEST(ParamHistoryTest, NotFiniteValueIsAGap) {
  ParamHistory h;
  h.Add(kT0, 1);
  h.Add(kT0 + 1, std::numeric_limits<float>::infinity());
  h.Add(kT0 + 2, 2);
  expectPoints(h.Hour(kT0 + 2), {{kT0, 1}, {kT0 + 1, kNaN}, {kT0 + 2, 2}});
}

// The window reaches back an hour, led by the newest older point so the line enters the chart.
TEST(ParamHistoryTest, HourWindowStartsWithThePointBeforeIt) {
  ParamHistory h;
  h.Add(kT0, 1);
  h.Add(kT0 + 100, 2);
  h.Add(kT0 + 3000, 3);
  h.Add(kT0 + 4000, 4);
  expectPoints(h.Hour(kT0 + 4000), {{kT0 + 100, 2}, {kT0 + 3000, 3}, {kT0 + 4000, 4}});
  expectPoints(h.Hour(kT0 + 9000), {{kT0 + 4000, 4}});
}

TEST(ParamHistoryTest, SmallRingsWrapAroundInOrder) {
  ParamHistory h(4, 3);
  for (uint32_t i = 0; i < 11; ++i) h.Add(kT0 + 60 * i, static_cast<float>(i));
  expectPoints(h.Hour(kT0 + 600), {{kT0 + 420, 7}, {kT0 + 480, 8}, {kT0 + 540, 9}, {kT0 + 600, 10}});
  std::vector<MinuteStat> day = h.Day(kT0 + 600);
  ASSERT_EQ(day.size(), 4u);  // three closed minutes and the one running
  for (size_t i = 0; i < day.size(); ++i) {
    EXPECT_EQ(day[i].t, kT0 + 60 * (7 + i));
    EXPECT_EQ(day[i].avg, 7 + i);
  }
  EXPECT_LE(h.bytes(), sizeof(ParamHistory) + 4 * sizeof(Sample) + 3 * sizeof(MinuteStat));
}

TEST(ParamHistoryTest, MinutesHoldMinMeanAndMaxOfGoodReads) {
  ParamHistory h;
  // Minute 0: four reads. Minute 1: a read and failures. Minute 2: failures only. Minute 3: running.
  for (auto [t, v] : Points{{0, 1}, {10, 2}, {20, 3}, {59, 6}, {60, 4}}) h.Add(kT0 + t, v);
  h.Gap(kT0 + 70);
  h.Gap(kT0 + 120);
  h.Gap(kT0 + 150);
  h.Add(kT0 + 185, 8);
  h.Add(kT0 + 190, 9);
  std::vector<MinuteStat> day = h.Day(kT0 + 190);
  ASSERT_EQ(day.size(), 4u);
  EXPECT_EQ(day[0].t, kT0);
  EXPECT_EQ(day[0].min, 1);
  EXPECT_EQ(day[0].avg, 3);
  EXPECT_EQ(day[0].max, 6);
  EXPECT_EQ(day[1].t, kT0 + 60);
  EXPECT_EQ(day[1].min, 4);
  EXPECT_EQ(day[1].max, 4);
  EXPECT_EQ(day[2].t, kT0 + 120);
  EXPECT_TRUE(std::isnan(day[2].min) && std::isnan(day[2].avg) && std::isnan(day[2].max));
  EXPECT_EQ(day[3].t, kT0 + 180);
  EXPECT_EQ(day[3].avg, 8.5f);
}

TEST(ParamHistoryTest, FlatMinutesKeepTheirEnds) {
  ParamHistory h;
  for (uint32_t m = 0; m < 10; ++m) h.Add(kT0 + 60 * m, 5);
  h.Add(kT0 + 600, 6);
  std::vector<MinuteStat> day = h.Day(kT0 + 600);
  ASSERT_EQ(day.size(), 3u);
  EXPECT_EQ(day[0].t, kT0);
  EXPECT_EQ(day[1].t, kT0 + 540);
  EXPECT_EQ(day[1].avg, 5);
  EXPECT_EQ(day[2].avg, 6);
}

// Two days of a value that changes with every read, once a second: the rings stop at their
// capacity and still cover the hour and the day.
TEST(ParamHistoryTest, FullRingsStayWithinTheBound) {
  ParamHistory h;
  const uint32_t end = kT0 + 2 * kDaySeconds;
  for (uint32_t t = kT0; t <= end; ++t) h.Add(t, static_cast<float>(t % 1000));
  std::vector<Sample> hour = h.Hour(end);
  ASSERT_EQ(hour.size(), kHourSamples);
  EXPECT_EQ(hour.front().t, end - kHourSeconds + 1);
  EXPECT_EQ(hour.back().t, end);
  std::vector<MinuteStat> day = h.Day(end);
  ASSERT_EQ(day.size(), kDayMinutes + 1);  // the full ring and the running minute
  EXPECT_EQ(day.back().t, end - end % 60);
  for (size_t i = 1; i < day.size(); ++i) ASSERT_EQ(day[i].t, day[i - 1].t + 60) << i;
  EXPECT_LE(h.bytes(), sizeof(ParamHistory) + kMaxRingBytes);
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
  EXPECT_EQ(s.day[0].avg, 21.75f);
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

}  // namespace
}  // namespace velmora::history
