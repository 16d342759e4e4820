/*
 * Checks the decoding side against worked register words: numeric values in every byte and word
 * layout, masked fields with sign extension and odd shift counts, the no-data marker, text
 * registers, the two-decimal number text, and the display texts built from enumeration options and
 * units. Most tests are tables of cases run in a loop, and each failure names its case along with
 * the value or error text received.
 */
#include "codec/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "codec/test_params.h"

namespace velmora::codec {
namespace {

struct ValueCase {
  const char* name;
  Parameter param;
  std::vector<uint16_t> words;
  double want;
};

TEST(DecodeRegistersTest, DecodesValues) {
  // Traced cases: the one-bit int16 field of 0x0003 is 1 with its top bit set, so it reads as 1 −
  // 2 = −1. Shifts of 16, 40, −1 or INT32_MIN leave no field, so only the offset (or 0) remains.
  // "int16 scaled" is 0xFF38 = −200, times 0.1.
  const ValueCase cases[] = {
      {"uint16 masked field", Par("uint16").mask(0x00F0, 4), {0x00F0}, 15},
      {"int16 four-bit field with top bit set", Par("int16").mask(0x00F0, 4), {0x00F0}, -1},
      {"int16 field with top bit clear", Par("int16").mask(0x00F0, 4), {0x0070}, 7},
      {"int16 one-bit field", Par("int16").mask(0x0001, 0), {0x0003}, -1},
      {"uint16 one-bit field", Par("uint16").mask(0x0001, 0), {0x0003}, 1},
      // The width comes from the mask after the shift (0x0F00 >> 4 = 0xF0: eight bits).
      {"int16 field wider than its shift", Par("int16").mask(0x0F00, 4), {0x0F00}, -16},
      {"int16 full-width mask", Par("int16").mask(0xFFFF, 0), {0x8000}, -32768},
      {"int16 scaled", Par("int16").scale(0.1), {0xFF38}, -20.0},
      {"uint16 shift 16", Par("uint16").mask(0xFFFF, 16).offset(5), {0xFFFF}, 5},
      {"uint16 shift 40", Par("uint16").mask(0xFFFF, 40).offset(5), {0xFFFF}, 5},
      {"uint16 negative shift", Par("uint16").mask(0xFFFF, -1).offset(5), {0xFFFF}, 5},
      {"int16 lowest shift", Par("int16").mask(0xFFFF, std::numeric_limits<int32_t>::min()), {0xFFFF}, 0},
      {"uint16 byte little", Par("uint16").bytes("little"), {0x3412}, 0x1234},
      {"only the exact text little swaps", Par("uint16").bytes("Little"), {0x3412}, 0x3412},
      {"scale 0 is scale 1", Par("uint16").scale(0).offset(2), {7}, 9},
      {"multiply before adding", Par("uint16").scale(-2).offset(1), {3}, -5},
      {"float32 big/big", Par("float32"), {0x41BC, 0x0000}, 23.5},
      {"float32 word little", Par("float32").words("little"), {0x0000, 0x41BC}, 23.5},
      {"float32 infinity", Par("float32"), {0x7F80, 0x0000}, std::numeric_limits<double>::infinity()},
      {"uint32 all ones", Par("uint32"), {0xFFFF, 0xFFFF}, 4294967295.0},
      {"int32 all ones", Par("int32"), {0xFFFF, 0xFFFF}, -1},
      {"int32 words after the second ignored", Par("int32"), {0x0001, 0x86A0, 0xFFFF}, 100000},
      // Bytes A B C D = 0x11 0x22 0x33 0x44 in the four layouts.
      {"layout big/big", Par("uint32"), {0x1122, 0x3344}, 0x11223344},
      {"layout byte little", Par("uint32").bytes("little"), {0x2211, 0x4433}, 0x11223344},
      {"layout word little", Par("uint32").words("little"), {0x3344, 0x1122}, 0x11223344},
      {"layout both little", Par("uint32").bytes("little").words("little"), {0x4433, 0x2211}, 0x11223344},
      {"marker not enabled", Par("int16"), {0x7FFF}, 32767},
      {"marker not used by 32-bit types", Par("int32").marker(0xFFFF), {0xFFFF, 0xFFFF}, -1},
  };
  for (const auto& c : cases) {
    const Result<double> got = decodeRegisters(c.param, c.words);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    // The exact comparison is needed for the infinity case, where the difference is NaN and the
    // tolerance test fails. The tolerance covers products such as −200 × 0.1.
    EXPECT_TRUE(*got == c.want || std::fabs(*got - c.want) < 1e-9) << c.name << ": " << *got;
  }
}

// NaN from the pattern 0x7FC00000 comes through scale and offset as NaN, since decoding checks no
// float value.
TEST(DecodeRegistersTest, Float32NotANumberPassesThrough) {
  const std::vector<uint16_t> words = {0x7FC0, 0x0000};
  const Result<double> got = decodeRegisters(Par("float32").scale(2).offset(1), words);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::isnan(*got));
  EXPECT_EQ(formatFloat(*got), "NaN");
}

struct ErrorCase {
  const char* name;
  Parameter param;
  std::vector<uint16_t> words;
  const char* want;
};

// The empty-words check comes before the type switch, so a string parameter with no words gets
// "нет данных" rather than the unknown-type text.
TEST(DecodeRegistersTest, ReportsErrors) {
  const ErrorCase cases[] = {
      {"no words", Par("int16"), {}, "нет данных"},
      {"no words for a text", Par("string"), {}, "нет данных"},
      {"int32 with one word", Par("int32"), {1}, "для int32 нужно 2 регистра, получено 1"},
      {"float32 with one word", Par("float32"), {1}, "для float32 нужно 2 регистра, получено 1"},
      {"string", Par("string"), {0x4142}, "неизвестный тип данных \"string\""},
  };
  for (const auto& c : cases) {
    const Result<double> got = decodeRegisters(c.param, c.words);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, c.want) << c.name;
    // None of these errors is a no-data error, and IsNoData goes by kind, so this holds whatever
    // the texts are.
    EXPECT_FALSE(IsNoData(got.error())) << c.name;
  }
}

// The marker is compared after the byte swap, so 0xFF7F with byte order little becomes 0x7FFF. The
// field case masks 0x12F4 to 0xF0 and shifts it to 0xF. The whole-word case matches 0x8000 before
// any masking, though its field would be 0.
TEST(DecodeRegistersTest, NoDataMarker) {
  const struct {
    const char* name;
    Parameter param;
    uint16_t word;
  } cases[] = {
      {"int16 word equals marker", Par("int16").marker(0x7FFF), 0x7FFF},
      {"byte little, marker as received on the wire", Par("int16").marker(0x7FFF).bytes("little"), 0xFF7F},
      {"uint16 word equals marker", Par("uint16").marker(0xFFFF), 0xFFFF},
      {"masked field equals marker", Par("uint16").marker(0x000F).mask(0x00F0, 4), 0x12F4},
      {"whole word wins over the field", Par("int16").marker(0x8000).mask(0x0001, 0), 0x8000},
  };
  for (const auto& c : cases) {
    const std::vector<uint16_t> words = {c.word};
    const Result<double> got = decodeRegisters(c.param, words);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(IsNoData(got.error())) << c.name;
    EXPECT_EQ(got.error().text, "данные ещё не прочитаны / не поддерживается") << c.name;
  }
  // The same wire word in big byte order is not the marker.
  const std::vector<uint16_t> wire = {0xFF7F};
  // Unswapped, this word decodes as the int16 −129.
  EXPECT_TRUE(decodeRegisters(Par("int16").marker(0x7FFF), wire).has_value());
}

// Each word yields its high byte, then its low byte, and bytes outside 32…126 are dropped before
// trimming. Byte little turns 0x4142 into "BA" and 0x4300 into "C". From 0x0141, 0xC342 and 0x7F20
// only 'A', 'B' and a trimmed blank remain. The tab in 0x0009 is dropped, which leaves only
// blanks.
TEST(DecodeStringTest, KeepsPrintableAsciiTrimmed) {
  const struct {
    const char* name;
    Parameter param;
    std::vector<uint16_t> words;
    const char* want;
  } cases[] = {
      {"NUL and trailing blanks dropped", Par("string"), {0x4142, 0x4300, 0x2020}, "ABC"},
      {"byte little", Par("string").bytes("little"), {0x4142, 0x4300, 0x2020}, "BAC"},
      {"word order unused", Par("string").words("little"), {0x4142, 0x4300}, "ABC"},
      {"controls, DEL and high bytes dropped", Par("string"), {0x0141, 0xC342, 0x7F20}, "AB"},
      {"leading blanks trimmed, inner kept", Par("string"), {0x2020, 0x4120, 0x2042}, "A  B"},
      {"only blanks", Par("string"), {0x2020, 0x0009}, ""},
      {"no words", Par("string"), {}, ""},
      {"scale, mask and marker do not apply", Par("string").scale(10).mask(0x00FF, 0).marker(0x4142),
       {0x4142}, "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeString(c.param, c.words), c.want) << c.name;
}

TEST(FormatFloatTest, RoundsToTwoDecimalsInPlainNotation) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {21.456, "21.46"},
      {20.0, "20"},
      {0.125, "0.13"},
      {-0.125, "-0.13"},
      {-0.004, "0"},
      {-0.0, "0"},
      {123.456, "123.46"},
      {0.1, "0.1"},
      {1.0 / 3, "0.33"},
      {1e6, "1000000"},
      {1e-5, "0"},
      {-20.000000000000004, "-20"},
      {1e21, "999999999999999900000"},
      {-1234.5, "-1234.5"},
      {0.07, "0.07"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.x), c.want) << c.x;
}

TEST(FormatFloatTest, HugeFiniteNumbersStayFinite) {
  // x * 100 overflows here; the number has no fraction to round and must not become +Inf.
  const std::string text = formatFloat(-1.5e307);
  // Overflow leaves y equal to x. The digits "15" with exponent 307 make 308 integer digits, "15"
  // followed by 306 zeros, and the sign brings the length to 309.
  EXPECT_EQ(text.size(), 309u);
  EXPECT_EQ(text.substr(0, 3), "-15");
  EXPECT_EQ(text.find_first_not_of("-0123456789"), std::string::npos);
}

// Options are matched against the exact value before any formatting, and duplicates resolve to the
// first in the list. The unit is added only to a formatted number, never to an option text.
TEST(DisplayTextTest, NumbersAndBits) {
  const Parameter heating = Par("uint16").options({{1, "Нагрев"}}).unit("°C");
  const Parameter duplicate = Par("uint16").options({{2, "первый"}, {2, "второй"}});
  const Parameter valve = Par("uint16").options({{0, "Закрыт"}}).unit("x");
  const Parameter scaled = Par("int16").scale(0.1);
  const std::vector<uint16_t> word = {0xFF38};

  EXPECT_EQ(ValueText(heating, 1.0), "Нагрев");
  EXPECT_EQ(ValueText(heating, 2.0), "2 °C");
  EXPECT_EQ(ValueText(heating, 1.004), "1 °C");  // the option must match exactly, not after rounding
  EXPECT_EQ(ValueText(duplicate, 2), "первый");
  EXPECT_EQ(ValueText(Par("uint16").options({}), 21.456), "21.46");
  // Any tiny error in the product −200 × 0.1 is removed by the two-decimal rounding.
  EXPECT_EQ(ValueText(scaled, *decodeRegisters(scaled, word)), "-20");

  EXPECT_EQ(BitText(Par("uint16"), true), "ON");
  EXPECT_EQ(BitText(Par("uint16").unit("шт"), false), "OFF шт");
  EXPECT_EQ(BitText(valve, false), "Закрыт");
  // valve has an option only for 0, so true falls back to "ON" followed by its unit.
  EXPECT_EQ(BitText(valve, true), "ON x");
}

}  // namespace
}  // namespace velmora::codec
