/*
 * Tests the Modbus TCP framing functions on fixed bytes: a golden frame is built and its header
 * parsed back, headers the parser must refuse are tried, and answers are matched to the
 * transaction and unit that were sent. Each table of cases compares error texts by prefix, so a
 * message may carry detail after the expected words.
 */
#include "modbus/tcp_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// Parses only the first seven bytes. A failed parse is recorded as a test failure and yields a
// zeroed header, so the calling test keeps running.
MbapHeader header(Bytes bytes) {
  auto h = ParseMbap(std::span<const uint8_t, kMbapBytes>(bytes.data(), kMbapBytes));
  EXPECT_TRUE(h.has_value()) << h.error().text;
  return h.value_or(MbapHeader{});
}

TEST(TcpFramingTest, GoldenFrame) {
  Bytes pdu{0x03, 0x00, 0x04, 0x00, 0x01};
  // The length field 0x0006 counts the unit id 0x11 plus the five PDU bytes; the transaction id is
  // written high byte first.
  EXPECT_EQ(TcpFrame(0x1501, 0x11, pdu), (Bytes{0x15, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x04, 0x00, 0x01}));
  auto h = header({0x15, 0x01, 0x00, 0x00, 0x00, 0x05, 0x11});
  EXPECT_EQ(h.transaction, 0x1501);
  EXPECT_EQ(h.unit, 0x11);
  // The frame length is the six bytes before the unit id plus the length field: 6 + 5 = 11, which
  // is the seven header bytes and a four-byte PDU.
  EXPECT_EQ(TcpFrameLength(h), 11u);
}

TEST(TcpFramingTest, RejectsHeadersNoAnswerCanHave) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // The cases are protocol id 1, a length of 1 (a unit id with no function code) and a length of
  // 255.
  const Case cases[] = {
      {{0x00, 0x01, 0x00, 0x01, 0x00, 0x05, 0x01}, "unknown protocol identifier"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, "protocol error"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01}, "protocol error"},
  };
  for (const auto& c : cases) {
    auto h = ParseMbap(std::span<const uint8_t, kMbapBytes>(c.bytes.data(), kMbapBytes));
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().text.starts_with(c.error)) << h.error().text;
  }
  // A length of 254 is accepted while 255 fails, so the upper bound lies between them.
  EXPECT_TRUE(ParseMbap(std::span<const uint8_t, kMbapBytes>(Bytes{0, 1, 0, 0, 0, 254, 1}.data(), kMbapBytes)));
}

TEST(TcpFramingTest, MatchesAnswersToTheirTransaction) {
  struct Case {
    uint16_t got;
    uint8_t unit;
    uint16_t sent;
    std::string want;  // "current", "stale" or the error
  };
  // With 7 sent, 6 is behind and stale. 65535 is behind 2 across the wrap, so it is also stale. 8
  // is ahead, so it was never sent. A unit mismatch fails only for the current transaction.
  const Case cases[] = {
      {7, 1, 7, "current"},     {6, 1, 7, "stale"},          {65535, 1, 2, "stale"},  // behind across the wrap
      {8, 1, 7, "protocol error"}, {7, 2, 7, "bad unit id"}, {6, 2, 7, "stale"},      // stale is skipped whatever its unit
  };
  for (const auto& c : cases) {
    // Protocol 0, length 6; each answer is matched against unit 1.
    MbapHeader h{c.got, 0, 6, c.unit};
    auto m = MatchTcpAnswer(h, c.sent, 1);
    std::string got = !m ? m.error().text : (*m == AnswerMatch::Current ? "current" : "stale");
    EXPECT_TRUE(got.starts_with(c.want)) << c.got << " for " << c.sent << ": " << got;
  }
}

}  // namespace
}  // namespace velmora::modbus
