// RTU exchange. An RTU answer carries nothing that ties it to its request, so an answer that
// comes after its request timed out would be taken for the answer to the next request. Two
// defences: bytes already waiting are thrown away before each request, and after every failed
// exchange (time-out, short or damaged frame, foreign unit id, protocol error, garbage) the
// framer waits for the line to fall quiet and throws away whatever arrived meanwhile.
//
// Quiet time: max(3.5 character times, 50 ms). 3.5 characters is what ends a frame on the line;
// the 50 ms floor covers converters and TCP links that deliver a frame in bursts, and answers
// that miss their time-out narrowly, which is how late answers usually come. The wait ends at
// the latest after the request's time-out (at least the quiet time, at most 1 s), so a line that
// keeps chattering cannot hold the runner. An answer later than that cannot be told from the
// next one on RTU; the poller's time-out has to fit the slowest device.
#include <algorithm>
#include <array>
#include <string>
#include <thread>

#include "modbus/errors.h"
#include "modbus/framer.h"
#include "modbus/rtu_framing.h"

namespace velmora::modbus {
namespace {

constexpr std::chrono::milliseconds kMinQuiet{50};
constexpr std::chrono::milliseconds kMaxDiscard{1000};

class RtuFramer : public Framer {
 public:
  Result<std::vector<uint8_t>> Exchange(Transport& transport, uint8_t unit, std::span<const uint8_t> pdu,
                                        Clock::time_point deadline) override {
    keepSilence(transport);
    transport.Flush();
    timeout_ = std::chrono::duration_cast<Clock::duration>(deadline - Clock::now());
    auto frame = RtuFrame(unit, pdu);
    if (auto st = transport.Write(frame, deadline); !st) return std::unexpected(st.error());
    lastActivity_ = Clock::now();
    auto inner = readAnswer(transport, unit, deadline);
    if (!inner) {
      if (isAnswerFault(inner.error())) discardUntilQuiet(transport);
      return std::unexpected(inner.error());
    }
    return inner;
  }

  void AnswerRejected(Transport& transport) override { discardUntilQuiet(transport); }

  void Reset() override { lastActivity_ = {}; }

 private:
  // Slaves take a frame as ended after 3.5 character times of silence; a request sent sooner
  // would run into the end of the previous answer.
  void keepSilence(Transport& transport) {
    auto gap = transport.FrameGap();
    if (gap.count() == 0) return;
    auto ready = lastActivity_ + gap;
    if (Clock::now() < ready) std::this_thread::sleep_until(ready);
  }

  Result<std::vector<uint8_t>> readAnswer(Transport& transport, uint8_t unit, Clock::time_point deadline) {
    auto answer = readFrame(transport, deadline);
    if (!answer) return std::unexpected(answer.error());
    auto inner = RtuAnswerPdu(*answer, unit);
    if (!inner) return std::unexpected(inner.error());
    return std::vector<uint8_t>(inner->begin(), inner->end());
  }

  Result<std::vector<uint8_t>> readFrame(Transport& transport, Clock::time_point deadline) {
    std::array<uint8_t, kMaxRtuFrameBytes> buf;
    size_t got = 0;
    size_t need = kRtuHeadBytes;
    bool lengthKnown = false;
    while (got < need) {
      auto n = transport.Read(std::span(buf).subspan(got, need - got), deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (got == 0) return std::unexpected(FaultError(Fault::Timeout));
        if (got < kMinRtuFrameBytes) return std::unexpected(FaultError(Fault::ShortFrame, std::to_string(got) + " bytes"));
        return std::unexpected(FaultError(Fault::ShortFrame, std::to_string(got) + " of " + std::to_string(need) + " bytes"));
      }
      got += *n;
      lastActivity_ = Clock::now();
      if (!lengthKnown && got >= kRtuHeadBytes) {
        auto length = RtuAnswerLength(std::span<const uint8_t, kRtuHeadBytes>(buf.data(), kRtuHeadBytes));
        if (!length) return std::unexpected(length.error());
        need = *length;
        lengthKnown = true;
      }
    }
    return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(got));
  }

  // Reads and drops bytes until the line has been quiet for the quiet time, or the cap passed.
  // A connection error ends the wait; the next request reports it.
  void discardUntilQuiet(Transport& transport) {
    const auto gap = std::chrono::duration_cast<Clock::duration>(transport.FrameGap());
    const Clock::duration quiet = std::max<Clock::duration>(gap, kMinQuiet);
    const auto start = Clock::now();
    const auto cap = start + std::clamp<Clock::duration>(timeout_, quiet, kMaxDiscard);
    auto quietUntil = start + quiet;
    std::array<uint8_t, kMaxRtuFrameBytes> sink;
    for (;;) {
      auto n = transport.Read(sink, std::min(quietUntil, cap));
      if (!n || *n == 0) break;
      lastActivity_ = Clock::now();
      quietUntil = lastActivity_ + quiet;
    }
    transport.Flush();
  }

  // The faults of an answer that was missing, cut off or not ours; a broken connection has
  // nothing left to discard.
  static bool isAnswerFault(const Error& error) {
    for (Fault f : {Fault::Timeout, Fault::ShortFrame, Fault::BadCrc, Fault::BadUnitID, Fault::ProtocolError}) {
      if (error.text.starts_with(FaultText(f))) return true;
    }
    return false;
  }

  Clock::time_point lastActivity_{};
  Clock::duration timeout_{};
};

}  // namespace

std::unique_ptr<Framer> NewRtuFramer() { return std::make_unique<RtuFramer>(); }

}  // namespace velmora::modbus
