/*
 * Turns each request's result and each command's end into counter increments, and keeps three
 * bounded sample stores: a 256-sample ring read through a sorted copy, cumulative histogram
 * buckets, and 60 minute slots indexed by minute modulo 60. Slots are overwritten in place and
 * never removed, so every reader checks that a slot still holds the minute it asks for.
 */
#include "diag/counters.h"

#include <algorithm>

#include "modbus/errors.h"

namespace velmora::diag {

Classified Classify(bool ok, std::string_view err) {
  if (ok) return {Outcome::Answered, 0};
  using modbus::Fault;
  // A text with no known fault is Other without any look for an exception code; the code is sought
  // only for a fault outside the cases listed below.
  std::optional<Fault> fault = modbus::FaultOf(err);
  if (!fault) return {Outcome::Other, 0};
  switch (*fault) {
    case Fault::Timeout: return {Outcome::Timeout, 0};
    case Fault::BadCrc: return {Outcome::Crc, 0};
    case Fault::ShortFrame:
    case Fault::ProtocolError:
    case Fault::BadUnitID:
    case Fault::UnknownProtocolID: return {Outcome::Framing, 0};
    default: break;
  }
  if (uint8_t code = modbus::ExceptionCodeOf(err); code != 0) return {Outcome::Exception, code};
  return {Outcome::Other, 0};
}

void Counts::add(const Classified& c, int64_t durMs) {
  ++requests;
  busyMs += static_cast<uint64_t>(std::max<int64_t>(durMs, 0));
  switch (c.outcome) {
    case Outcome::Answered: ++answers; break;
    case Outcome::Timeout: ++timeouts; break;
    case Outcome::Crc: ++crcErrors; break;
    case Outcome::Framing: ++framingErrors; break;
    case Outcome::Exception:
      ++exceptions;
      // Codes 12 and up share slot 0 with code 0, so code 200 lands in slot 0.
      ++byCode[c.code < kExceptionSlots ? c.code : 0];
      break;
    case Outcome::Other: ++otherErrors; break;
  }
}

void Counts::end(CommandEnd how, bool queued) {
  switch (how) {
    case CommandEnd::Written: ++written; break;
    case CommandEnd::Failed: ++failed; break;
    case CommandEnd::Refused:
      ++refused;
      if (queued) ++refusedQueued;
      break;
    case CommandEnd::Expired: ++expired; break;
    case CommandEnd::Dropped: ++dropped; break;
  }
}

uint64_t Counts::queued() const {
  // Refusals at the door never entered `accepted`, so only the queued ones settle it: 6 accepted,
  // then written, expired, dropped and one queued refusal leave 2. A larger settled count gives 0
  // rather than wrapping.
  const uint64_t settled = written + failed + expired + dropped + refusedQueued;
  return accepted > settled ? accepted - settled : 0;
}

Counts Since(const Counts& now, const Counts& base) {
  Counts d = now;
  // A counter below its base gives 0, not a wrapped value.
  auto less = [](uint64_t& v, uint64_t b) { v = v >= b ? v - b : 0; };
  less(d.requests, base.requests);
  less(d.answers, base.answers);
  less(d.timeouts, base.timeouts);
  less(d.crcErrors, base.crcErrors);
  less(d.framingErrors, base.framingErrors);
  less(d.exceptions, base.exceptions);
  for (size_t i = 0; i < kExceptionSlots; ++i) less(d.byCode[i], base.byCode[i]);
  less(d.otherErrors, base.otherErrors);
  less(d.reconnects, base.reconnects);
  less(d.connectFailures, base.connectFailures);
  less(d.written, base.written);
  less(d.failed, base.failed);
  less(d.refused, base.refused);
  less(d.refusedQueued, base.refusedQueued);
  less(d.expired, base.expired);
  less(d.dropped, base.dropped);
  less(d.accepted, base.accepted);
  less(d.busyMs, base.busyMs);
  return d;
}

void Window::add(uint32_t ms) {
  ms_[next_] = ms;
  // next_ starts at 0 and clear() resets it, so until the ring fills the samples sit in ms_[0,
  // count_).
  next_ = (next_ + 1) % kSize;
  if (count_ < kSize) ++count_;
}

Window::Figures Window::figures() const {
  Figures f;
  f.samples = count_;
  if (count_ == 0) return f;
  std::array<uint32_t, kSize> sorted;
  std::copy_n(ms_.begin(), count_, sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count_));
  // Nearest rank: the smallest sample with at least q of all samples at or below it.
  auto rank = [&](size_t percent) { return sorted[(count_ * percent + 99) / 100 - 1]; };
  // With samples 1 to 100, p95 reads index (9500 + 99) / 100 - 1 = 94, the value 95.
  f.median = rank(50);
  f.p95 = rank(95);
  f.max = sorted[count_ - 1];
  return f;
}

void Histogram::add(uint32_t ms) {
  for (size_t i = 0; i < kBoundsMs.size(); ++i) {
    // A sample raises every bucket whose bound is at or above it, so 3 ms raises the buckets from
    // 5 ms up.
    if (ms <= kBoundsMs[i]) ++buckets_[i];
  }
  ++buckets_.back();
  sumMs_ += ms;
}

void HourSeries::add(int64_t minute, bool answered, uint32_t ms) {
  Minute& m = slots_[static_cast<size_t>(minute % kMinutes)];
  // A slot holding a minute an hour or more older is cleared before reuse.
  if (m.minute != minute) m = Minute{minute};
  ++m.requests;
  m.busyMs += ms;
  if (!answered) {
    ++m.errors;
    return;
  }
  m.rttSumMs += ms;
  m.rttMaxMs = std::max(m.rttMaxMs, ms);
}

std::array<Minute, HourSeries::kMinutes> HourSeries::last(int64_t minute) const {
  std::array<Minute, kMinutes> out{};
  for (size_t i = 0; i < kMinutes; ++i) {
    const int64_t want = minute - static_cast<int64_t>(kMinutes - 1 - i);
    out[i].minute = want;
    if (want < 0) continue;
    const Minute& held = slots_[static_cast<size_t>(want % kMinutes)];
    // A slot since taken by a later minute, or still holding an older one, leaves this minute at
    // zero.
    if (held.minute == want) out[i] = held;
  }
  return out;
}

uint64_t HourSeries::busyMs(int64_t from, int64_t to) const {
  uint64_t sum = 0;
  // Only the 60 minutes up to `to` can still be held, so busyMs(0, 60) starts at minute 1.
  for (int64_t m = std::max<int64_t>(from, to - static_cast<int64_t>(kMinutes) + 1); m <= to; ++m) {
    if (m < 0) continue;
    const Minute& held = slots_[static_cast<size_t>(m % kMinutes)];
    if (held.minute == m) sum += held.busyMs;
  }
  return sum;
}

}  // namespace velmora::diag
