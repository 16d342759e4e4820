// Modbus TCP exchange. Received bytes are kept across requests so the stream never loses its
// frame boundaries: an answer that arrives after its request timed out is recognised by its
// older transaction id and skipped.
#include <array>
#include <cstring>

#include "modbus/errors.h"
#include "modbus/framer.h"
#include "modbus/tcp_framing.h"

namespace velmora::modbus {
namespace {

class TcpFramer : public Framer {
 public:
  Result<std::vector<uint8_t>> Exchange(Transport& transport, uint8_t unit, std::span<const uint8_t> pdu,
                                        Clock::time_point deadline) override {
    uint16_t transaction = ++transaction_;
    auto frame = TcpFrame(transaction, unit, pdu);
    if (auto st = transport.Write(frame, deadline); !st) return std::unexpected(st.error());
    for (;;) {
      auto answer = nextFrame(transport, deadline);
      if (!answer) return std::unexpected(answer.error());
      auto match = MatchTcpAnswer(answer->header, transaction, unit);
      if (!match) {
        resync(transport);
        return std::unexpected(match.error());
      }
      if (*match == AnswerMatch::Current) return std::move(answer->pdu);
    }
  }

  void Reset() override {
    used_ = 0;
    transaction_ = 0;
  }

 private:
  struct Answer {
    MbapHeader header;
    std::vector<uint8_t> pdu;
  };

  Result<Answer> nextFrame(Transport& transport, Clock::time_point deadline) {
    if (auto st = fill(transport, kMbapBytes, deadline); !st) return std::unexpected(st.error());
    auto header = ParseMbap(std::span<const uint8_t, kMbapBytes>(buf_.data(), kMbapBytes));
    if (!header) {
      resync(transport);
      return std::unexpected(header.error());
    }
    size_t total = TcpFrameLength(*header);
    if (auto st = fill(transport, total, deadline); !st) return std::unexpected(st.error());
    Answer answer{*header, std::vector<uint8_t>(buf_.begin() + kMbapBytes, buf_.begin() + static_cast<long>(total))};
    std::memmove(buf_.data(), buf_.data() + total, used_ - total);
    used_ -= total;
    return answer;
  }

  // Reads until `want` bytes are buffered. A part of a frame that is still missing at the
  // deadline stays buffered: its rest will follow and it will be skipped as stale.
  Status fill(Transport& transport, size_t want, Clock::time_point deadline) {
    while (used_ < want) {
      auto n = transport.Read(std::span(buf_).subspan(used_), deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(FaultError(Fault::Timeout));
      used_ += *n;
    }
    return {};
  }

  // After a header that makes no sense the frame boundaries are lost: start from a clean stream.
  void resync(Transport& transport) {
    used_ = 0;
    transport.Flush();
  }

  // Room for several maximal frames, so a read never has to stop in the middle of one.
  std::array<uint8_t, 4 * 260> buf_{};
  size_t used_ = 0;
  uint16_t transaction_ = 0;
};

}  // namespace

std::unique_ptr<Framer> NewTcpFramer() { return std::make_unique<TcpFramer>(); }

}  // namespace velmora::modbus
