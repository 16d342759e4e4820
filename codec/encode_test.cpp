/*
 * Checks the encoding side: payload parsing for coils and registers, the words written for each
 * type and layout, refusals of values a type or field cannot hold, the fixed on/off word, and the
 * merge of a value into a masked field. Two round-trip tests feed encoded words back through
 * decodeRegisters for every writable type and for both byte and word orders. A change on one side
 * that the other does not mirror therefore fails here. Most tests are case tables run in a loop.
 */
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

// Both refusal tables use NaN to show that it falls outside every range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The on words are compared as text after trimming and lowering, so "1.0", "onn" and "o n" are
// off. Cyrillic "ВКЛ" must lower to "вкл", and the trim must also strip the no-break and
// ideographic spaces of the last case.
TEST(CoilPayloadTest, OnlyTheOnWordsSwitchOn) {
  for (const char* on : {"1", "on", "ON", " On ", "TRUE", "true", "yes", "YES", "Enable", "вкл", "ВКЛ", "Вкл",
                         "\t1\r\n", "\u00a0on\u3000"}) {
    EXPECT_TRUE(CoilPayloadOn(on)) << on;
  }
  for (const char* off : {"0", "2", "1.0", "", " ", "да", "off", "no", "disable", "выкл", "toggle", "o n", "onn",
                          "yess", "enabled"}) {
    EXPECT_FALSE(CoilPayloadOn(off)) << off;
  }
}

// "+5" is accepted because a single leading plus is removed before from_chars, which takes none.
// "1e-400" underflows with a rough decimal exponent of 1 − 400, which is at most zero, so it
// becomes zero of its sign, and −0.0 compares equal to 0.
TEST(RegisterPayloadTest, ReadsNumbersAndOnOffWords) {
  const struct {
    const char* payload;
    double want;
  } cases[] = {
      {"21.5", 21.5}, {" -2.5\n", -2.5}, {"+5", 5},     {".5", 0.5},     {"1e3", 1000},
      {"1E-2", 0.01}, {"1", 1},          {"ON", 1},     {"Выкл", 0},     {" true ", 1},
      {"FALSE", 0},   {"вкл", 1},        {"off", 0},    {"1e-400", 0},   {"-1e-400", 0},
      {"Yes", 1},     {" no ", 0},       {"ENABLE", 1}, {"Disable\t", 0},
  };
  for (const auto& c : cases) {
    const Result<double> got = ParseRegisterPayload(c.payload);
    ASSERT_TRUE(got.has_value()) << c.payload;
    EXPECT_EQ(*got, c.want) << c.payload;
  }
}

// What the bridge publishes as an on/off state, in every payload style, is taken back as the
// same state on a command topic, for coils and for registers.
TEST(PayloadRoundTripTest, EveryPublishedOnOffWordIsAcceptedBack) {
  const struct {
    const char* style;
    const char* on;
    const char* off;
  } styles[] = {
      {"onoff", "on", "off"},    {"yesno", "yes", "no"},           {"TrueFalse", "True", "False"},
      {"truefalse", "true", "false"}, {"enabledisable", "enable", "disable"}, {"10", "1", "0"},
  };
  // Case matters in neither function, so the "True" and "False" of the mixed-case style are read
  // like the lower-case ones.
  for (const auto& s : styles) {
    EXPECT_TRUE(CoilPayloadOn(s.on)) << s.style;
    EXPECT_FALSE(CoilPayloadOn(s.off)) << s.style;
    const Result<double> on = ParseRegisterPayload(s.on);
    const Result<double> off = ParseRegisterPayload(s.off);
    ASSERT_TRUE(on.has_value() && off.has_value()) << s.style;
    EXPECT_EQ(*on, 1) << s.style;
    EXPECT_EQ(*off, 0) << s.style;
  }
}

// The error quotes the payload untrimmed, blanks and newline included. "++5" keeps both pluses and
// fails from_chars. "0x10" parses only as far as the "0", so the whole text is not a number.
// "1e400" overflows with a rough exponent of 401 and is refused rather than read as infinity.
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

// The largest finite single, about 3.4028235e38. The float32 cases write it as 0x7F7F 0xFFFF and
// its negative as 0xFF7F 0xFFFF.
constexpr double kFloatMax = std::numeric_limits<float>::max();

TEST(EncodeWriteTest, EncodesWords) {
  const WriteCase cases[] = {
      {"uint16 scale 0.1", Par("uint16").scale(0.1), 21.5, {215}},
      {"quotient 2.9999999999999996 rounds to 3", Par("uint16").scale(0.1), 0.3, {3}},
      {"half rounds up", Par("uint16"), 2.5, {3}},
      {"negative half rounds away from zero", Par("int16"), -2.5, {0xFFFD}},
      {"int16 minus one", Par("int16"), -1, {0xFFFF}},
      {"int16 lowest", Par("int16"), -32768, {0x8000}},
      {"int16 highest", Par("int16"), 32767, {0x7FFF}},
      {"uint16 highest", Par("uint16"), 65535, {0xFFFF}},
      {"uint16 rounds down to the highest", Par("uint16"), 65535.4, {0xFFFF}},
      {"uint16 rounds up to zero", Par("uint16"), -0.4, {0}},
      {"int16 byte little is swapped", Par("int16").bytes("little"), 0x1234, {0x3412}},
      {"uint16 byte little is swapped", Par("uint16").bytes("little"), 0xFF00, {0x00FF}},
      {"offset then scale", Par("uint16").offset(10).scale(0.5), 20, {20}},
      {"scale 0 is scale 1", Par("uint16").scale(0), 7, {7}},
      {"uint32 highest", Par("uint32"), 4294967295.0, {0xFFFF, 0xFFFF}},
      {"int32 lowest", Par("int32"), -2147483648.0, {0x8000, 0x0000}},
      {"int32 big/big", Par("int32"), 100000, {0x0001, 0x86A0}},
      {"int32 word little", Par("int32").words("little"), 100000, {0x86A0, 0x0001}},
      {"int32 byte little", Par("int32").bytes("little"), 100000, {0x0100, 0xA086}},
      {"int32 both little", Par("int32").bytes("little").words("little"), 100000, {0xA086, 0x0100}},
      {"float32 23.5", Par("float32"), 23.5, {0x41BC, 0x0000}},
      {"float32 0.1 is the nearest single", Par("float32"), 0.1, {0x3DCC, 0xCCCD}},
      {"float32 is not rounded to an integer", Par("float32").scale(0.1), 0.25, {0x4020, 0x0000}},
      {"float32 largest single", Par("float32"), -kFloatMax, {0xFF7F, 0xFFFF}},
      {"float32 nearest single is the largest", Par("float32"), 3.4028235e38, {0x7F7F, 0xFFFF}},
  };
  for (const auto& c : cases) {
    const Result<std::vector<uint16_t>> got = encodeWrite(c.param, c.value);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A value the type cannot hold is refused, never saturated, wrapped or cut.
TEST(EncodeWriteTest, RefusesValuesOutsideTheType) {
  const struct {
    Parameter param;
    double value;
    const char* want;
  } cases[] = {
      {Par("uint16"), 70000, "значение 70000 вне диапазона uint16 (0…65535)"},
      {Par("uint16"), -1, "значение -1 вне диапазона uint16 (0…65535)"},
      {Par("uint16"), 65535.5, "значение 65535.5 (в регистре 65536) вне диапазона uint16 (0…65535)"},
      {Par("uint16").scale(0.1), 7000, "значение 7000 (в регистре 70000) вне диапазона uint16 (0…65535)"},
      {Par("int16"), 32768, "значение 32768 вне диапазона int16 (-32768…32767)"},
      {Par("int16").offset(1), -32768, "значение -32768 (в регистре -32769) вне диапазона int16 (-32768…32767)"},
      {Par("int16"), kNaN, "значение NaN вне диапазона int16 (-32768…32767)"},
      {Par("int32"), 2147483648.0, "значение 2147483648 вне диапазона int32 (-2147483648…2147483647)"},
      {Par("int32"), -std::numeric_limits<double>::infinity(),
       "значение -Inf вне диапазона int32 (-2147483648…2147483647)"},
      {Par("uint32"), -5, "значение -5 вне диапазона uint32 (0…4294967295)"},
      {Par("uint32"), 5e9, "значение 5000000000 вне диапазона uint32 (0…4294967295)"},
      {Par("uint32"), 1e20, "значение 1e+20 вне диапазона uint32 (0…4294967295)"},
      {Par("float32"), 1e39, "значение 1e+39 вне диапазона float32 (-3.4028235e+38…3.4028235e+38)"},
      {Par("float32"), 3.4028236e38, "значение 3.4028236e+38 вне диапазона float32 (-3.4028235e+38…3.4028235e+38)"},
      {Par("float32"), kNaN, "значение NaN вне диапазона float32 (-3.4028235e+38…3.4028235e+38)"},
  };
  for (const auto& c : cases) {
    const auto got = encodeWrite(c.param, c.value);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text, c.want);
  }
}

TEST(EncodeWriteTest, RefusesTypesThatCannotBeWritten) {
  const auto got = encodeWrite(Par("string"), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "запись для типа \"string\" не поддержана");
}

// fixed takes the on word first, so "1", "5" and "on" give 0x0100. "-0" parses to −0.0, which
// equals 0, so it gives the off word. Scale, offset and mask affect neither word.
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

// Traced with the current word 0x1234: 10 into mask 0x00F0 at shift 4 clears 0x30 and sets 0xA0,
// giving 0x12A4. −4 in the three-bit signed field is cut to 0b100, giving 0x1244. 5 fits the
// gapped field 0b101 exactly. A field emptied by the shift still clears the masked bits, giving
// 0x1204.
TEST(MergeMaskedFieldTest, ReplacesOnlyTheMaskedBits) {
  const struct {
    const char* name;
    Parameter param;
    double value;
    uint16_t want;
  } cases[] = {
      {"value 10 into 0x1234", Par("uint16").mask(0x00F0, 4), 10, 0x12A4},
      {"widest value", Par("uint16").mask(0x00F0, 4), 15, 0x12F4},
      {"negative value in a signed field", Par("int16").mask(0x00F0, 4), -1, 0x12F4},
      {"lowest value of a signed field", Par("int16").mask(0x0070, 4), -4, 0x1244},
      {"scaled value", Par("uint16").mask(0x00F0, 4).scale(0.5), 5, 0x12A4},
      {"mask with a gap", Par("uint16").mask(0x0050, 4), 5, 0x1274},
      {"no field left after shift 16: zero clears the masked bits", Par("uint16").mask(0x00F0, 16), 0, 0x1204},
      {"negative shift leaves no field", Par("uint16").mask(0x00F0, -1), 0, 0x1204},
      // The device holds 0x1234 and reads as 0x3412 with byte order little: the field is 0x34.
      {"byte order little", Par("uint16").mask(0xFF00, 8).bytes("little"), 0xAB, 0x12AB},
      {"byte order little, low field", Par("uint16").mask(0x000F, 0).bytes("little"), 9, 0x1934},
  };
  for (const auto& c : cases) {
    const Result<uint16_t> got = MergeMaskedField(c.param, c.value, 0x1234);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Value 2 lies within 0…5 of the gapped field 0b101 but needs the middle bit, which the mask
// lacks. It is therefore refused, and the text shows the full range. The scaled case doubles 4 to
// the register value 8.
TEST(MergeMaskedFieldTest, RefusesValuesTheFieldCannotHold) {
  const struct {
    Parameter param;
    double value;
    const char* want;
  } cases[] = {
      {Par("uint16").mask(0x0070, 4), 9, "значение 9 не помещается в поле маски 0x0070 (0…7)"},
      {Par("uint16").mask(0x0070, 4), -1, "значение -1 не помещается в поле маски 0x0070 (0…7)"},
      {Par("int16").mask(0x0070, 4), 4, "значение 4 не помещается в поле маски 0x0070 (-4…3)"},
      {Par("int16").mask(0x0070, 4), -5, "значение -5 не помещается в поле маски 0x0070 (-4…3)"},
      {Par("uint16").mask(0x0070, 4).scale(0.5), 4, "значение 4 (в регистре 8) не помещается в поле маски 0x0070 (0…7)"},
      {Par("uint16").mask(0x0050, 4), 2, "значение 2 не помещается в поле маски 0x0050 (0…5)"},
      {Par("uint16").mask(0x00F0, 16), 10, "значение 10 не помещается в поле маски 0x00F0 (0…0)"},
      {Par("uint16").mask(0x00F0, 4), kNaN, "значение NaN не помещается в поле маски 0x00F0 (0…15)"},
  };
  for (const auto& c : cases) {
    const Result<uint16_t> got = MergeMaskedField(c.param, c.value, 0x1234);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text, c.want);
  }
}

// Decoding what was encoded gives the value back, for every writable type, byte order and word
// order, and for masked fields merged into any current word.
TEST(EncodeWriteTest, RoundTripsThroughDecoding) {
  // The register value is 2v + 20, so for int16 the values −16394 and 16373.5 map to −32768 and
  // 32767. The float32 value 9999999990 maps to 2e10, which a single holds exactly, and decodes
  // back as 2e10 × 0.5 − 10.
  const struct {
    const char* type;
    std::vector<double> values;
  } types[] = {
      // With scale 0.5 and offset -10 the ends of each list are the ends of the type's range.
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
          const auto wire = encodeWrite(p, v);
          ASSERT_TRUE(wire.has_value()) << wire.error().text;
          const Result<double> back = decodeRegisters(p, *wire);
          ASSERT_TRUE(back.has_value());
          // Exact equality is required, since a difference of any size means the two directions
          // disagree.
          EXPECT_EQ(*back, v) << t.type << " " << v << " bytes " << bytes << " words " << words;
        }
      }
    }
  }
}

// Each field is merged into an all-clear, an all-set and a mixed current word, so bits outside the
// mask must not leak into the value read back. No marker is set, so decoding never answers with no
// data.
TEST(MergeMaskedFieldTest, RoundTripsThroughDecoding) {
  const struct {
    const char* type;
    uint16_t mask;
    int32_t shift;
    std::vector<double> values;
  } fields[] = {
      {"uint16", 0x00F0, 4, {0, 9, 15}},   {"int16", 0x00F0, 4, {-8, -1, 0, 7}},
      {"uint16", 0xFF00, 8, {0, 171, 255}}, {"int16", 0x0001, 0, {-1, 0}},
      {"int16", 0xFFFF, 0, {-32768, 32767}}, {"uint16", 0x8000, 15, {0, 1}},
  };
  for (const auto& f : fields) {
    for (const char* bytes : {"big", "little"}) {
      const Parameter p = Par(f.type).mask(f.mask, f.shift).bytes(bytes);
      for (uint16_t current : {0x0000, 0xFFFF, 0x1234}) {
        for (double v : f.values) {
          const Result<uint16_t> merged = MergeMaskedField(p, v, current);
          ASSERT_TRUE(merged.has_value()) << merged.error().text;
          const uint16_t w[] = {*merged};
          const Result<double> back = decodeRegisters(p, w);
          ASSERT_TRUE(back.has_value());
          EXPECT_EQ(*back, v) << f.type << " mask " << f.mask << " bytes " << bytes << " current " << current;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::codec
