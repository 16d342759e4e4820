/*
 * Tests for reading configuration records from JSON and applying their defaults, plus the JSON
 * writer and PlainNumber. Each record test follows one path: ParseFirstValue turns the body into a
 * value, the record's FromJson fills a zero record strictly, and applyDefaults then replaces the
 * zero fields. Cases are tables of body and expected result, and each failure message carries the
 * body. The vocabulary and strictness tables fix the exact error texts and the reject rules that
 * request handlers depend on.
 */
#include "core/models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/models_json.h"

namespace velmora::core {
namespace {

// Parses, reads and defaults one parameter body, so callers see the record as the stores would get
// it; the expectations report which body failed to read.
Parameter decodeParam(const std::string& body) {
  auto v = ParseFirstValue(body);
  EXPECT_TRUE(v.has_value()) << body;
  auto p = ParameterFromJson(*v);
  EXPECT_TRUE(p.has_value()) << body;
  p->applyDefaults();
  return *p;
}

// Only zero fields are replaced: gapMs 0 becomes 50 while -1 is kept. "Serial" in capitals ends as
// tcp, so connection names are case-sensitive. No case sets the serial-line fields or enabled, so
// each one must come back at its default.
TEST(GatewayDefaults, Table) {
  struct Case {
    const char* body;
    const char* connType;
    int gap;
  } cases[] = {
      {R"({"name":"A","host":"192.168.1.50","port":502})", "tcp", 50},
      {R"({"connType":"Serial"})", "tcp", 50},
      {R"({"connType":"serial"})", "serial", 50},
      {R"({"connType":"tcpnative","gapMs":0})", "tcpnative", 50},
      {R"({"gapMs":-1})", "tcp", -1},
  };
  for (const auto& c : cases) {
    auto g = GatewayFromJson(*ParseFirstValue(c.body));
    ASSERT_TRUE(g.has_value());
    g->applyDefaults();
    EXPECT_STREQ(Name(g->ConnType), c.connType) << c.body;
    EXPECT_EQ(g->GapMs, c.gap) << c.body;
    EXPECT_EQ(g->Baud, 9600);
    EXPECT_EQ(g->DataBits, 8);
    EXPECT_EQ(g->Parity, "N");
    EXPECT_EQ(g->StopBits, 1);
    EXPECT_EQ(g->TimeoutMs, 1000);
    EXPECT_EQ(g->ReconnectMs, 3000);
    EXPECT_FALSE(g->Enabled);
  }
}

// Same rule for the poll period: -1 (continuous) survives and only zero becomes 5.
TEST(DeviceDefaults, PollSeconds) {
  Device continuous;
  continuous.PollSeconds = -1;
  continuous.applyDefaults();
  EXPECT_EQ(continuous.PollSeconds, -1);
  Device empty;
  empty.applyDefaults();
  EXPECT_EQ(empty.PollSeconds, 5);
  EXPECT_EQ(empty.Type, "sensor");
  EXPECT_EQ(empty.Icon, "chip");
  EXPECT_EQ(empty.SlaveID, 1);
}

// The widget depends on access: a coil that is rw gets toggle, and slider survives only with rw,
// otherwise value. An absent or null mqttRetain means retain. A scale of 0 becomes 1 while -1 is
// kept.
TEST(ParameterDefaults, Table) {
  struct Case {
    const char* body;
    const char* widget;
    double scale;
    bool retain;
  } cases[] = {
      {R"({"regType":"coil","access":"rw"})", "toggle", 1, true},
      {R"({"regType":"coil","access":"r"})", "value", 1, true},
      {R"({"widget":"slider","access":"r"})", "value", 1, true},
      {R"({"widget":"slider","access":"rw"})", "slider", 1, true},
      {R"({"mqttRetain":false})", "value", 1, false},
      {R"({"mqttRetain":null})", "value", 1, true},
      {R"({"scale":0})", "value", 1, true},
      {R"({"scale":-1})", "value", -1, true},
  };
  for (const auto& c : cases) {
    Parameter p = decodeParam(c.body);
    EXPECT_EQ(p.Widget, c.widget) << c.body;
    EXPECT_EQ(p.Scale, c.scale) << c.body;
    EXPECT_EQ(p.retain(), c.retain) << c.body;
    EXPECT_EQ(p.PKey, "value");
    EXPECT_EQ(p.Name, "value");
    EXPECT_EQ(p.Quantity, 1);
    EXPECT_EQ(p.DataType, DataKind::Uint16);
    EXPECT_EQ(p.WordOrder, "big");
    EXPECT_EQ(p.ByteOrder, "big");
  }
  // An absent option list stays absent after defaults, while an empty list is kept as a present,
  // empty list.
  EXPECT_FALSE(decodeParam("{}").Enum.has_value());
  EXPECT_TRUE(decodeParam(R"({"enum":[]})").Enum.has_value());
}

// The closed vocabularies: an empty name is the default, a name outside the vocabulary fails
// the record with a text naming the member (a device fails with its parameter's text); the
// connection kind alone is forced into its vocabulary.
TEST(RecordJSON, VocabularyNames) {
  struct Case {
    const char* body;
    const char* error;  // nullptr = reads
  } cases[] = {
      {R"({"regType":"","dataType":"","access":""})", nullptr},
      {R"({"regType":"discrete","dataType":"float32","access":"rw"})", nullptr},
      {R"({"regType":"Holding"})", R"(неверное значение regType: "Holding" (допустимо: holding, input, coil, discrete))"},
      {R"({"dataType":"int64"})",
       R"(неверное значение dataType: "int64" (допустимо: int16, uint16, int32, uint32, float32, string))"},
      {R"({"access":"w"})", R"(неверное значение access: "w" (допустимо: r, rw))"},
      {R"({"access":"w","address":"1"})", "address: неверный JSON"},
      {R"({"regType":1})", "regType: неверный JSON"},
  };
  // A case with a null error must read; otherwise the record must fail with exactly that text.
  for (const auto& c : cases) {
    // The case with access "w" and a string address shows that a member of the wrong type is
    // reported rather than the bad vocabulary name, even though access comes first in the body.
    auto p = ParameterFromJson(*ParseFirstValue(c.body));
    EXPECT_EQ(p.has_value(), c.error == nullptr) << c.body;
    if (!p && c.error != nullptr) {
      EXPECT_EQ(p.error().text, c.error) << c.body;
    }
  }
  auto p = ParameterFromJson(*ParseFirstValue(R"({"regType":"discrete","dataType":"float32","access":"rw"})"));
  EXPECT_EQ(p->RegType, RegKind::Discrete);
  EXPECT_EQ(p->DataType, DataKind::Float32);
  EXPECT_EQ(p->Access, AccessKind::RW);

  // The first parameter reads; the second makes the whole device fail, and its text is passed on
  // unchanged.
  auto d = DeviceFromJson(*ParseFirstValue(R"({"name":"D","params":[{"pkey":"a"},{"access":"x"}]})"));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text, R"(неверное значение access: "x" (допустимо: r, rw))");
  // An unknown connection kind is not an error: "udp" reads and becomes Tcp.
  auto g = GatewayFromJson(*ParseFirstValue(R"({"connType":"udp"})"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->ConnType, ConnKind::Tcp);
}

// 65535 fits the 16-bit mask, but 65536 and -1 do not. 1.0 fails because an integer field takes no
// real, however whole. 2147483648 is one past the int32 limit. Trailing text passes because only
// the first value is read. "[]" and a string parse but are neither object nor null.
TEST(RecordJSON, StrictBodies) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"bitMask":65535})", true},
      {R"({"bitMask":65536})", false},
      {R"({"bitMask":-1})", false},
      {R"({"address":1.5})", false},
      {R"({"address":1.0})", false},
      {R"({"address":"1"})", false},
      {R"({"address":2147483648})", false},
      {R"({"enabled":1})", false},
      {R"({"name":5})", false},
      {R"({"enum":{}})", false},
      {R"({"enum":[{"v":"1","t":"x"}]})", false},
      {R"({"unknown":[1,2,{}]})", true},
      {R"({"pkey":"a"} trailing text)", true},
      {"[]", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstValue(c.body);
    ASSERT_TRUE(v.has_value()) << c.body;
    EXPECT_EQ(ParameterFromJson(*v).has_value(), c.ok) << c.body;
  }
  // These fail at parsing itself: an empty or blank body, an unclosed object, a bad literal and a
  // member without a value.
  for (const char* bad : {"", "   ", "{", "nope", "{\"a\":}"}) {
    EXPECT_FALSE(ParseFirstValue(bad).has_value()) << bad;
  }
}

TEST(JsonWriter, TextAndNumbers) {
  JsonWriter w;
  w.BeginObject().Key("s").String("<a&b> \u2028\u2029 \"q\" \\ \n й").Key("list").BeginArray().EndArray();
  w.Key("i").Int(-42).Key("n").Null().EndObject();
  EXPECT_EQ(w.str(), R"({"s":"\u003ca\u0026b\u003e \u2028\u2029 \"q\" \\ \n й","list":[],"i":-42,"n":null})");

  // Plain decimals run from 1e-6 up to 1e20; below and from 1e21 up, the exponent form is used
  // ("1e-7", "1e+21"). Digits are the shortest that round-trip (1/3 gives 16 digits).
  struct Case {
    double v;
    const char* want;
  } reals[] = {
      {0, "0"},          {1, "1"},           {21.5, "21.5"},       {0.1, "0.1"},        {-3.25, "-3.25"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},    {1e20, "100000000000000000000"},          {1e21, "1e+21"},
      {123456789.125, "123456789.125"},     {2.5e-8, "2.5e-8"},  {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : reals) EXPECT_EQ(JsonWriter().Real(c.v).str(), c.want) << c.v;
  JsonWriter nan;
  // NaN has no JSON number, so it is written as null.
  nan.Real(std::nan(""));
  EXPECT_EQ(nan.str(), "null");
}

// Exponent form starts at 1e6 and below 1e-4, with at least two exponent digits. All significant
// digits are kept: 1234567 gives 1.234567e+06.
TEST(PlainNumber, LogForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1e6, "1e+06"}, {999999, "999999"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {21.5, "21.5"}, {0, "0"},           {-2, "-2"},          {1234567, "1.234567e+06"}};
  for (const auto& c : cases) EXPECT_EQ(PlainNumber(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace velmora::core
