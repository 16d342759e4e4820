// The counters of one record: which counter an error text moves, the quantiles of the sample
// ring as it wraps, the histogram's cumulative buckets and the hour's minute slots.
#include "diag/counters.h"

#include <gtest/gtest.h>

#include <string>

#include "modbus/errors.h"

namespace velmora::diag {
namespace {

using modbus::Fault;

TEST(ClassifyTest, EachErrorTextMovesItsCounter) {
  struct Case {
    bool ok;
    std::string err;
    Outcome outcome;
    uint8_t code;
  };
  const Case cases[] = {
      {true, "", Outcome::Answered, 0},
      {false, modbus::FaultError(Fault::Timeout).text, Outcome::Timeout, 0},
      {false, modbus::FaultError(Fault::BadCrc, "got 0x1234").text, Outcome::Crc, 0},
      {false, modbus::FaultError(Fault::ShortFrame).text, Outcome::Framing, 0},
      {false, modbus::FaultError(Fault::ProtocolError, "byte count").text, Outcome::Framing, 0},
      {false, modbus::FaultError(Fault::BadUnitID, "got 3, want 1").text, Outcome::Framing, 0},
      {false, modbus::ExceptionError(2).text, Outcome::Exception, 2},
      {false, modbus::ExceptionError(11).text, Outcome::Exception, 11},
      {false, modbus::ExceptionError(7).text, Outcome::Exception, 7},
      {false, modbus::ExceptionError(200).text, Outcome::Exception, 200},
      {false, modbus::FaultError(Fault::ConnectionReset).text, Outcome::Other, 0},
      {false, modbus::IoError("read", EIO).text, Outcome::Other, 0},
      {false, "", Outcome::Other, 0},
  };
  for (const Case& c : cases) {
    Classified got = Classify(c.ok, c.err);
    EXPECT_EQ(got.outcome, c.outcome) << c.err;
    EXPECT_EQ(got.code, c.code) << c.err;
  }
}

TEST(CountsTest, ExceptionCodesOutsideTheStandardOnesShareOneSlot) {
  Counts c;
  for (uint8_t code : {2, 2, 7, 11, 12, 200}) c.add(Classify(false, modbus::ExceptionError(code).text), 1);
  EXPECT_EQ(c.exceptions, 6u);
  EXPECT_EQ(c.byCode[2], 2u);
  EXPECT_EQ(c.byCode[7], 1u);
  EXPECT_EQ(c.byCode[11], 1u);
  EXPECT_EQ(c.byCode[0], 2u);  // 12 and 200
  EXPECT_EQ(c.requests, 6u);
  EXPECT_EQ(c.errors(), 6u);
}

TEST(CountsTest, QueueLengthIsWhatWasQueuedAndHasNotEnded) {
  Counts c;
  for (int i = 0; i < 6; ++i) ++c.accepted;
  c.end(CommandEnd::Written, true);
  c.end(CommandEnd::Expired, true);
  c.end(CommandEnd::Dropped, true);
  c.end(CommandEnd::Refused, true);   // refused at its turn: it had been queued
  c.end(CommandEnd::Refused, false);  // refused at the door: never queued
  EXPECT_EQ(c.refused, 2u);
  EXPECT_EQ(c.queued(), 2u);
}

TEST(CountsTest, SinceResetSubtractsEveryCounter) {
  Counts base;
  base.add(Classify(false, modbus::ExceptionError(3).text), 10);
  base.reconnects = 2;
  Counts now = base;
  now.add(Classify(true, ""), 5);
  now.add(Classify(false, modbus::ExceptionError(3).text), 10);
  now.reconnects = 3;
  Counts d = Since(now, base);
  EXPECT_EQ(d.requests, 2u);
  EXPECT_EQ(d.answers, 1u);
  EXPECT_EQ(d.exceptions, 1u);
  EXPECT_EQ(d.byCode[3], 1u);
  EXPECT_EQ(d.reconnects, 1u);
  EXPECT_EQ(d.busyMs, 15u);
}

TEST(WindowTest, QuantilesFollowTheNewestSamplesAsTheRingWraps) {
  Window w;
  EXPECT_EQ(w.figures().samples, 0u);
  EXPECT_EQ(w.figures().max, 0u);
  for (uint32_t v = 1; v <= 100; ++v) w.add(v);
  Window::Figures f = w.figures();
  EXPECT_EQ(f.samples, 100u);
  EXPECT_EQ(f.median, 50u);
  EXPECT_EQ(f.p95, 95u);
  EXPECT_EQ(f.max, 100u);
  // A burst of slow answers, then enough fast ones to push every slow one out of the ring.
  for (size_t i = 0; i < Window::kSize; ++i) w.add(5000);
  EXPECT_EQ(w.figures().median, 5000u);
  for (size_t i = 0; i < Window::kSize; ++i) w.add(3);
  f = w.figures();
  EXPECT_EQ(f.samples, Window::kSize);
  EXPECT_EQ(f.max, 3u);
  EXPECT_EQ(f.p95, 3u);
}

TEST(WindowTest, OneSampleIsEveryQuantile) {
  Window w;
  w.add(42);
  Window::Figures f = w.figures();
  EXPECT_EQ(f.median, 42u);
  EXPECT_EQ(f.p95, 42u);
  EXPECT_EQ(f.max, 42u);
}

TEST(HistogramTest, BucketsAreCumulativeWithTheBoundIncluded) {
  Histogram h;
  for (uint32_t ms : {0u, 1u, 2u, 3u, 5000u, 9000u}) h.add(ms);
  EXPECT_EQ(h.buckets()[0], 2u);  // le 1 ms: 0 and 1
  EXPECT_EQ(h.buckets()[1], 3u);  // le 2 ms
  EXPECT_EQ(h.buckets()[2], 4u);  // le 5 ms
  EXPECT_EQ(h.buckets()[Histogram::kBoundsMs.size() - 1], 5u);  // le 5 s
  EXPECT_EQ(h.count(), 6u);                                      // +Inf
  EXPECT_EQ(h.sumMs(), 14006u);
}

TEST(HourSeriesTest, KeepsTheLastHourAndForgetsOlderMinutes) {
  HourSeries h;
  h.add(0, true, 10);
  h.add(0, false, 1000);
  h.add(59, true, 30);
  auto hour = h.last(59);
  EXPECT_EQ(hour.front().minute, 0);
  EXPECT_EQ(hour.front().requests, 2u);
  EXPECT_EQ(hour.front().errors, 1u);
  EXPECT_EQ(hour.front().rttSumMs, 10u);  // a failed request's wait is no round trip
  EXPECT_EQ(hour.front().busyMs, 1010u);
  EXPECT_EQ(hour.back().rttMaxMs, 30u);
  // Minute 60 takes minute 0's slot: the view an hour on holds nothing of minute 0.
  h.add(60, true, 7);
  hour = h.last(60);
  EXPECT_EQ(hour.front().minute, 1);
  EXPECT_EQ(hour.front().requests, 0u);
  EXPECT_EQ(hour.back().requests, 1u);
  EXPECT_EQ(h.busyMs(0, 60), 37u);  // minute 0 is gone
  // Long quiet: the view is empty though the slots still hold old minutes.
  hour = h.last(500);
  for (const Minute& m : hour) EXPECT_EQ(m.requests, 0u);
  EXPECT_EQ(h.busyMs(496, 500), 0u);
}

}  // namespace
}  // namespace velmora::diag
