// RTU exchange. An RTU answer carries nothing that ties it to its request, so stale bytes from
// an earlier answer that came too late are thrown away before each request, and a frame that
// fails any check is thrown away with whatever follows it.
#include <array>
#include <string>
#include <thread>

#include "modbus/errors.h"
#include "modbus/framer.h"
#include "modbus/rtu_framing.h"

namespace velmora::modbus {
namespace {

class RtuFramer : public Framer {
 public:
  Result<std::vector<uint8_t>> Exchange(Transport& transport, uint8_t unit, std::span<const uint8_t> pdu,
                                        Clock::time_point deadline) override {
    keepSilence(transport);
    transport.Flush();
    auto frame = RtuFrame(unit, pdu);
    if (auto st = transport.Write(frame, deadline); !st) return std::unexpected(st.error());
    lastActivity_ = Clock::now();
    auto answer = readFrame(transport, deadline);
    if (!answer) return std::unexpected(answer.error());
    auto inner = RtuAnswerPdu(*answer, unit);
    if (!inner) {
      transport.Flush();
      return std::unexpected(inner.error());
    }
    return std::vector<uint8_t>(inner->begin(), inner->end());
  }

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
        if (!length) {
          transport.Flush();
          return std::unexpected(length.error());
        }
        need = *length;
        lengthKnown = true;
      }
    }
    return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(got));
  }

  Clock::time_point lastActivity_{};
};

}  // namespace

std::unique_ptr<Framer> NewRtuFramer() { return std::make_unique<RtuFramer>(); }

}  // namespace velmora::modbus
