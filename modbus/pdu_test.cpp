/*
 * Unit tests for the PDU builders and answer checks. They cover golden request bytes, the quantity
 * and address limits the builders enforce, well-formed answers, answers that do not fit their
 * request, and answer length from the two-byte head. Table rows carry a name or their inputs so a
 * failing row can be identified. Error checks compare only the leading fault text through
 * starts_with, so detail after it may change without breaking them.
 */
#include "modbus/pdu.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PduTest, BuildsRequestBytes) {
  // Address and quantity go out big-endian, so 0x00C4 becomes 0x00, 0xC4 and quantity 22 becomes
  // 0x00, 0x16.
  EXPECT_EQ(*ReadRequest(Function::ReadCoils, 0x0013, 0x0013), (Bytes{0x01, 0x00, 0x13, 0x00, 0x13}));
  EXPECT_EQ(*ReadRequest(Function::ReadDiscreteInputs, 0x00C4, 22), (Bytes{0x02, 0x00, 0xC4, 0x00, 0x16}));
  EXPECT_EQ(*ReadRequest(Function::ReadHoldingRegisters, 0x006B, 3), (Bytes{0x03, 0x00, 0x6B, 0x00, 0x03}));
  EXPECT_EQ(*ReadRequest(Function::ReadInputRegisters, 0x0008, 1), (Bytes{0x04, 0x00, 0x08, 0x00, 0x01}));
  // A coil switched on is encoded as 0xFF00 and switched off as 0x0000.
  EXPECT_EQ(WriteSingleCoilRequest(0x00AC, true), (Bytes{0x05, 0x00, 0xAC, 0xFF, 0x00}));
  EXPECT_EQ(WriteSingleCoilRequest(0x00AC, false), (Bytes{0x05, 0x00, 0xAC, 0x00, 0x00}));
  EXPECT_EQ(WriteSingleRegisterRequest(0x0001, 0x0003), (Bytes{0x06, 0x00, 0x01, 0x00, 0x03}));
  std::vector<uint16_t> words{0x000A, 0x0102};
  // Layout is address, register count 2, byte count 4 (two bytes per register), then each value
  // high byte first.
  EXPECT_EQ(*WriteMultipleRegistersRequest(0x0001, words),
            (Bytes{0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}));
}

TEST(PduTest, RefusesQuantitiesAndRangesTheProtocolDoesNotAllow) {
  struct Case {
    Function function;
    uint16_t address;
    uint16_t quantity;
    bool ok;
  };
  // The last address read is address + quantity - 1 and must stay within 65535. So 65535 with 1
  // passes and with 2 fails, and 65000 with 536 ends at 65535 while 537 runs one past.
  const Case cases[] = {
      {Function::ReadHoldingRegisters, 0, 125, true},   {Function::ReadHoldingRegisters, 0, 126, false},
      {Function::ReadInputRegisters, 0, 0, false},      {Function::ReadCoils, 0, 2000, true},
      {Function::ReadDiscreteInputs, 0, 2001, false},   {Function::ReadCoils, 0, 0, false},
      {Function::ReadHoldingRegisters, 65535, 1, true}, {Function::ReadHoldingRegisters, 65535, 2, false},
      {Function::ReadCoils, 65000, 537, false},         {Function::ReadCoils, 65000, 536, true},
  };
  for (const auto& c : cases) {
    auto r = ReadRequest(c.function, c.address, c.quantity);
    EXPECT_EQ(r.has_value(), c.ok) << int(c.function) << " " << c.address << "+" << c.quantity;
    if (!r) {
      // Only the prefix is compared, so the message may carry detail after the fault text.
      EXPECT_TRUE(r.error().text.starts_with("unexpected parameters")) << r.error().text;
    }
  }
  // 123 registers is the write limit. An empty write fails, and so does 65535 with two values,
  // which runs past the address range.
  EXPECT_TRUE(WriteMultipleRegistersRequest(0, std::vector<uint16_t>(123)).has_value());
  EXPECT_FALSE(WriteMultipleRegistersRequest(0, std::vector<uint16_t>(124)).has_value());
  EXPECT_FALSE(WriteMultipleRegistersRequest(0, {}).has_value());
  EXPECT_FALSE(WriteMultipleRegistersRequest(65535, std::vector<uint16_t>(2)).has_value());
}

TEST(PduTest, ParsesGoodAnswers) {
  auto coils = *ReadRequest(Function::ReadCoils, 0, 10);
  // Bits unpack least significant bit first within each byte: 0b0000'0101 yields 1,0,1,0,0,0,0,0
  // and 0b10 supplies the tenth bit. Byte count 2 is what ten bits need.
  EXPECT_EQ(*ParseBits(coils, Bytes{0x01, 0x02, 0b0000'0101, 0b10}),
            (std::vector<bool>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
  auto regs = *ReadRequest(Function::ReadHoldingRegisters, 0x6B, 3);
  // Byte count 6 is two bytes for each of three registers, and each register is read high byte
  // first.
  EXPECT_EQ(*ParseRegisters(regs, Bytes{0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0xFF, 0xFF}),
            (std::vector<uint16_t>{0x022B, 0, 0xFFFF}));
  auto write = WriteSingleRegisterRequest(1, 3);
  // A single-register write is answered by an exact echo of its request.
  EXPECT_TRUE(ParseWriteEcho(write, write).has_value());
  auto multi = *WriteMultipleRegistersRequest(1, std::vector<uint16_t>{1, 2});
  // A multi-register write is answered by function, address and quantity only, without the byte
  // count or values.
  EXPECT_TRUE(ParseWriteEcho(multi, Bytes{0x10, 0x00, 0x01, 0x00, 0x02}).has_value());
}

TEST(PduTest, RejectsAnswersThatDoNotFitTheRequest) {
  auto regs = *ReadRequest(Function::ReadHoldingRegisters, 0, 2);
  auto bits = *ReadRequest(Function::ReadCoils, 0, 9);
  auto write = WriteSingleRegisterRequest(5, 7);
  struct Case {
    const char* name;
    const Bytes* request;
    Bytes answer;
    std::string error;
  };
  // Read as rows: byte count 2 for two registers is a protocol error, while count 4 with only
  // three data bytes is a short frame. Coils 0..8 need two bytes, so count 1 fails. 0x83 is the
  // exception form of function 3, but 0x84 answers another function.
  const Case cases[] = {
      {"empty", &regs, {}, "short frame"},
      {"other function", &regs, {0x04, 0x04, 0, 1, 0, 2}, "protocol error"},
      {"byte count for one register", &regs, {0x03, 0x02, 0, 1}, "protocol error"},
      {"byte count too big", &regs, {0x03, 0x06, 0, 1, 0, 2, 0, 3}, "protocol error"},
      {"data cut off", &regs, {0x03, 0x04, 0, 1, 0}, "short frame"},
      {"trailing byte", &regs, {0x03, 0x04, 0, 1, 0, 2, 9}, "protocol error"},
      {"bit byte count", &bits, {0x01, 0x01, 0xFF}, "protocol error"},
      {"exception", &regs, {0x83, 0x02}, "illegal data address"},
      {"exception without code", &regs, {0x83}, "short frame"},
      {"exception of other function", &regs, {0x84, 0x02}, "protocol error"},
      {"echo other address", &write, {0x06, 0x00, 0x06, 0x00, 0x07}, "protocol error"},
      {"echo other value", &write, {0x06, 0x00, 0x05, 0x00, 0x08}, "protocol error"},
      {"echo cut off", &write, {0x06, 0x00, 0x05}, "short frame"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The parser is chosen by the request's function code: 0x01 goes to ParseBits, 0x06 to
    // ParseWriteEcho, and any other code to ParseRegisters.
    if ((*c.request)[0] == 0x01) {
      auto r = ParseBits(*c.request, c.answer);
      got = r ? "ok" : r.error().text;
    } else if ((*c.request)[0] == 0x06) {
      auto r = ParseWriteEcho(*c.request, c.answer);
      got = r ? "ok" : r.error().text;
    } else {
      auto r = ParseRegisters(*c.request, c.answer);
      got = r ? "ok" : r.error().text;
    }
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
  }
}

TEST(PduTest, AnswerLengthFromItsHead) {
  struct Case {
    Bytes head;
    std::optional<size_t> length;
  };
  // Lengths are whole PDUs. A read answer is 2 plus its byte count, so 0x03,0x04 gives 6 and a
  // zero count gives 2. An exception is 2. Write echoes are 5 whatever the second byte. 0x07 and
  // 0x00 yield no length.
  const Case cases[] = {
      {{0x03, 0x04}, 6}, {{0x01, 0x00}, 2}, {{0x83, 0x02}, 2}, {{0x06, 0x00}, 5},
      {{0x10, 0x00}, 5}, {{0x07, 0x00}, std::nullopt}, {{0x00, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnswerPduLength(std::span<const uint8_t, 2>(c.head.data(), 2)), c.length) << int(c.head[0]);
  }
}

}  // namespace
}  // namespace velmora::modbus
