#include "codec/encode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "codec/test_params.h"

namespace velmora::codec {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CoilPayloadTest, OnlyTheFourOnWordsSwitchOn) {
  for (const char* on : {"1", "on", "ON", " On ", "TRUE", "true", "вкл", "ВКЛ", "Вкл", "\t1\r\n",
                         "\u00a0on\u3000"}) {
    EXPECT_TRUE(CoilPayloadOn(on)) << on;
  }
  for (const char* off : {"0", "2", "1.0", "", " ", "да", "off", "выкл", "toggle", "o n", "onn"}) {
    EXPECT_FALSE(CoilPayloadOn(off)) << off;
  }
}

TEST(RegisterPayloadTest, ReadsNumbersAndOnOffWords) {
  const struct {
    const char* payload;
    double want;
  } cases[] = {
      {"21.5", 21.5}, {" -2.5\n", -2.5}, {"+5", 5},     {".5", 0.5},   {"1e3", 1000},
      {"1E-2", 0.01}, {"1", 1},          {"ON", 1},     {"Выкл", 0},   {" true ", 1},
      {"FALSE", 0},   {"вкл", 1},        {"off", 0},    {"1e-400", 0}, {"-1e-400", 0},
  };
  for (const auto& c : cases) {
    const Result<double> got = ParseRegisterPayload(c.payload);
    ASSERT_TRUE(got.has_value()) << c.payload;
    EXPECT_EQ(*got, c.want) << c.payload;
  }
}

TEST(RegisterPayloadTest, RejectsEverythingElse) {
  const struct {
    const char* payload;
    const char* want;
  } cases[] = {
      {"Нагрев", "не распознан payload \"Нагрев\""},
      {"toggle", "не распознан payload \"toggle\""},
      {"", "не распознан payload \"\""},
      {" 1.2.3 ", "не распознан payload \" 1.2.3 \""},
      {"5 kg", "не распознан payload \"5 kg\""},
      {"++5", "не распознан payload \"++5\""},
      {"0x10", "не распознан payload \"0x10\""},
      {"1e400", "не распознан payload \"1e400\""},  // overflow is not a number
      {"да\n", "не распознан payload \"да\\n\""},
  };
  for (const auto& c : cases) {
    const Result<double> got = ParseRegisterPayload(c.payload);
    ASSERT_FALSE(got.has_value()) << c.payload;
    EXPECT_EQ(got.error().text, c.want);
  }
}

struct WriteCase {
  const char* name;
  Parameter param;
  double value;
  std::vector<uint16_t> want;
};

TEST(EncodeWriteTest, EncodesWords) {
  const WriteCase cases[] = {
      {"uint16 scale 0.1", Par("uint16").scale(0.1), 21.5, {215}},
      {"quotient 2.9999999999999996 rounds to 3", Par("uint16").scale(0.1), 0.3, {3}},
      {"half rounds up", Par("uint16"), 2.5, {3}},
      {"negative half rounds away from zero", Par("uint16"), -2.5, {0xFFFD}},
      {"int16 minus one", Par("int16"), -1, {0xFFFF}},
      {"int16 keeps the low 16 bits", Par("int16"), 70000, {0x1170}},
      {"int16 saturates before the cut", Par("int16"), 1e10, {0xFFFF}},
      {"int16 byte little is not swapped", Par("int16").bytes("little"), 0x1234, {0x1234}},
      {"int16 not a number", Par("int16"), kNaN, {0}},
      {"offset then scale", Par("uint16").offset(10).scale(0.5), 20, {20}},
      {"scale 0 is scale 1", Par("uint16").scale(0), 7, {7}},
      {"uint32 negative saturates to 0", Par("uint32"), -5, {0x0000, 0x0000}},
      {"uint32 too large saturates", Par("uint32"), 5e9, {0xFFFF, 0xFFFF}},
      {"uint32 not a number", Par("uint32"), kNaN, {0x0000, 0x0000}},
      {"int32 big/big", Par("int32"), 100000, {0x0001, 0x86A0}},
      {"int32 word little", Par("int32").words("little"), 100000, {0x86A0, 0x0001}},
      {"int32 byte little", Par("int32").bytes("little"), 100000, {0x0100, 0xA086}},
      {"int32 both little", Par("int32").bytes("little").words("little"), 100000, {0xA086, 0x0100}},
      {"int32 saturates high", Par("int32"), 1e10, {0x7FFF, 0xFFFF}},
      {"int32 saturates low", Par("int32"), -1e10, {0x8000, 0x0000}},
      {"int32 infinity", Par("int32"), -std::numeric_limits<double>::infinity(), {0x8000, 0x0000}},
      {"float32 23.5", Par("float32"), 23.5, {0x41BC, 0x0000}},
      {"float32 0.1 is the nearest single", Par("float32"), 0.1, {0x3DCC, 0xCCCD}},
      {"float32 is not rounded to an integer", Par("float32").scale(0.1), 0.25, {0x4020, 0x0000}},
      {"float32 just past the largest single", Par("float32"), 3.4028235e38 * (1 + 1e-9), {0x7F7F, 0xFFFF}},
      {"float32 overflow", Par("float32"), -1e39, {0xFF80, 0x0000}},
      {"float32 not a number", Par("float32"), kNaN, {0x7FC0, 0x0000}},
  };
  for (const auto& c : cases) {
    const Result<std::vector<uint16_t>> got = encodeWrite(c.param, c.value);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EncodeWriteTest, RefusesTypesThatCannotBeWritten) {
  for (const char* type : {"string", "", "Float32", "bool"}) {
    const auto got = encodeWrite(Par(type), 1);
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error().text, std::string("запись для типа \"") + type + "\" не поддержана");
  }
}

TEST(FixedOnOffWordTest, OffOnlyForExactZero) {
  const Parameter both = Par("uint16").fixed(0x0100, 0x0200).scale(10).offset(3).mask(0x000F, 2);
  for (const char* payload : {"1", "5", "on"}) {
    EXPECT_EQ(FixedOnOffWord(both, *ParseRegisterPayload(payload)), 0x0100) << payload;
  }
  for (const char* payload : {"0", "off", "false", "-0"}) {
    EXPECT_EQ(FixedOnOffWord(both, *ParseRegisterPayload(payload)), 0x0200) << payload;
  }
  // With only the off word set, "on" writes the unset on word as it is: 0.
  EXPECT_EQ(FixedOnOffWord(Par("uint16").fixed(0, 0x0200), 1), 0);
}

TEST(MergeMaskedFieldTest, ReplacesOnlyTheMaskedBits) {
  const struct {
    const char* name;
    Parameter param;
    double value;
    uint16_t want;
  } cases[] = {
      {"value 10 into 0x1234", Par("uint16").mask(0x00F0, 4), 10, 0x12A4},
      {"too wide value is cut by the mask", Par("uint16").mask(0x00F0, 4), 31, 0x12F4},
      {"negative value", Par("int16").mask(0x00F0, 4), -1, 0x12F4},
      {"scaled value", Par("uint16").mask(0x00F0, 4).scale(0.5), 5, 0x12A4},
      {"shift 16 moves the value out of a 16-bit mask", Par("uint16").mask(0x00F0, 16), 10, 0x1204},
      {"shift 32 clears the field", Par("uint16").mask(0x00F0, 32), 10, 0x1204},
      {"negative shift clears the field", Par("uint16").mask(0x00F0, -1), 10, 0x1204},
      {"byte order not applied", Par("uint16").mask(0xFF00, 8).bytes("little"), 0xAB, 0xAB34},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeMaskedField(c.param, c.value, 0x1234), c.want) << c.name;
}

// Decoding what was encoded gives the value back, for every writable type and order. 16-bit
// words are written without the byte swap that reading applies, so with byte order little the
// device must hold the swapped word for the value to read back.
TEST(EncodeWriteTest, RoundTripsThroughDecoding) {
  const struct {
    const char* type;
    std::vector<double> values;
  } types[] = {
      {"int16", {-100.5, 0, 21.5, 16373.5, -16394}},
      {"uint16", {-10, 21.5, 32757.5}},
      {"int32", {-1e6, 21.5, 1073741813.5, -1073741834}},
      {"uint32", {-10, 21.5, 2147483637.5}},
      {"float32", {23.5, -0.15625, 9999999990}},
  };
  for (const auto& t : types) {
    for (const char* bytes : {"big", "little"}) {
      for (const char* words : {"big", "little"}) {
        // Scale 0.5 and offset -10 keep every value exact through both directions.
        const Parameter p = Par(t.type).scale(0.5).offset(-10).bytes(bytes).words(words);
        for (double v : t.values) {
          std::vector<uint16_t> wire = *encodeWrite(p, v);
          if (wire.size() == 1 && std::string(bytes) == "little") {
            wire[0] = static_cast<uint16_t>((wire[0] << 8) | (wire[0] >> 8));
          }
          const Result<double> back = decodeRegisters(p, wire);
          ASSERT_TRUE(back.has_value());
          EXPECT_EQ(*back, v) << t.type << " bytes " << bytes << " words " << words;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::codec
