/*
 * Checks RTU framing against golden frames in both directions. It also checks that short,
 * corrupted and foreign frames are refused with the fault text that the order of checks implies,
 * and that the frame length is read correctly from the three-byte head.
 */
#include "modbus/rtu_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtuFramingTest, GoldenFrames) {
  struct Case {
    uint8_t unit;
    Bytes pdu;
    Bytes frame;
  };
  const Case cases[] = {
      {0x01, {0x03, 0x00, 0x00, 0x00, 0x0A}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
      {0x11, {0x03, 0x00, 0x6B, 0x00, 0x03}, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
      {0x11, {0x05, 0x00, 0xAC, 0xFF, 0x00}, {0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00, 0x4E, 0x8B}},
      {0x01, {0x06, 0x00, 0x01, 0x00, 0x03}, {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
  };
  // Each golden case must round-trip: building from unit and PDU gives the frame, and unpacking
  // the frame gives the PDU back.
  for (const auto& c : cases) {
    EXPECT_EQ(RtuFrame(c.unit, c.pdu), c.frame);
    auto pdu = RtuAnswerPdu(c.frame, c.unit);
    ASSERT_TRUE(pdu.has_value()) << pdu.error().text;
    EXPECT_EQ(Bytes(pdu->begin(), pdu->end()), c.pdu);
  }
}

TEST(RtuFramingTest, RejectsDamagedOrForeignFrames) {
  const Bytes good{0x01, 0x03, 0x02, 0x01, 0x02, 0x38, 0x15};
  struct Case {
    const char* name;
    Bytes frame;
    std::string error;
  };
  Bytes badCrc = good;
  badCrc[4] ^= 0x01;
  // Changing the unit byte also breaks the CRC, which is checked first, so this reports bad crc.
  // Only a frame whose CRC is valid for another unit reports bad unit id.
  Bytes damagedUnit = good;
  damagedUnit[0] = 0x02;
  const Case cases[] = {
      {"three bytes", {0x01, 0x03, 0x02}, "short frame"},
      {"nothing", {}, "short frame"},
      {"flipped data bit", badCrc, "bad crc"},
      {"damaged unit byte", damagedUnit, "bad crc"},
      {"other unit", {0x02, 0x03, 0x02, 0x01, 0x02, 0x7C, 0x15}, "bad unit id"},
  };
  for (const auto& c : cases) {
    auto r = RtuAnswerPdu(c.frame, 0x01);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.name << ": " << r.error().text;
  }
  // A five-byte exception frame passes, because this level checks only length, CRC and unit, not
  // the function code.
  EXPECT_TRUE(RtuAnswerPdu(Bytes{0x01, 0x83, 0x02, 0xC0, 0xF1}, 0x01).has_value());
}

TEST(RtuFramingTest, AnswerLengthFromItsHead) {
  auto length = [](Bytes head) { return RtuAnswerLength(std::span<const uint8_t, 3>(head.data(), 3)); };
  // The total is 1 unit + 2 head bytes + byte count + 2 CRC bytes, so count 4 gives 9. An
  // exception gives 5 and a write-multiple echo gives 8.
  EXPECT_EQ(*length({0x01, 0x03, 0x04}), 9u);
  EXPECT_EQ(*length({0x01, 0x83, 0x02}), 5u);
  EXPECT_EQ(*length({0x01, 0x10, 0x00}), 8u);
  // A byte count of 250 reaches 255, still within the 256-byte limit; 0xFF would give 260.
  EXPECT_EQ(*length({0x01, 0x03, 0xFA}), 255u);
  EXPECT_FALSE(length({0x01, 0x02, 0xFF}).has_value());  // longer than any RTU frame
  auto unknown = length({0x01, 0x2B, 0x0E});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text.starts_with("protocol error"));
}

}  // namespace
}  // namespace velmora::modbus
