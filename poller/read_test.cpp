// End to end: parameter reads against libmodbus slaves, published through a real mosquitto.
#include <gtest/gtest.h>

#include <cmath>

#include "core/json.h"
#include "poller/runner.h"
#include "poller/testrig.h"
#include "tests/support/modbus_slave.h"

namespace velmora::poller {
namespace {

using testrig::GatewayOptions;
using testrig::LogCapture;
using testrig::Rig;
using velmora::testing::ModbusSlave;
using velmora::testing::ScriptedSlave;
using velmora::testing::WaitFor;

// Only the key, register type and address are set; every other field keeps its default, and tests
// adjust them afterwards.
Parameter holding(const std::string& key, int address) {
  Parameter p;
  p.PKey = key;
  p.RegType = RegKind::Holding;
  p.Address = address;
  return p;
}

// Waits until a parameter has been read `more` more times than now.
void waitReads(const Rig& rig, const std::string& key, size_t more) { EXPECT_TRUE(rig.WaitRequests(key, more)) << key; }

TEST(ReadTest, ScaledHoldingRegisterIsPublishedOnlyWhenItChanges) {
  LogCapture logs;
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  Rig rig;
  int64_t gw = rig.AddGateway({.port = slave->Port()});
  int64_t dev = rig.AddDevice(gw, 3, "boiler");
  Parameter p = holding("temp", 0x10);
  p.Scale = 0.1;
  p.Unit = "°C";
  int64_t id = rig.AddParam(dev, p);
  // Set before ReloadAll, so the very first read already sees 215, and 215 × 0.1 gives the 21.5
  // checked below.
  slave->SetHolding(0x10, 215);
  rig.mgr().ReloadAll();

  const std::string topic = "test/boiler/temp";
  ASSERT_TRUE(rig.WaitMessages(topic, 1));
  EXPECT_EQ(rig.Messages(topic)[0].payload, "21.5");
  EXPECT_TRUE(rig.Messages(topic)[0].retain);
  auto status = rig.Param(id);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Online);
  EXPECT_EQ(status->Text, "21.5 °C");
  EXPECT_DOUBLE_EQ(status->Value, 21.5);
  EXPECT_EQ(status->DeviceID, dev);

  // Traffic entries are named by parameter key. The first one is the first read, and 0x10 shows as
  // address 16.
  const ModbusEntry first = rig.Traffic("temp").front();
  EXPECT_EQ(first.Op, "read");
  EXPECT_EQ(first.RegType, "holding");
  EXPECT_EQ(first.Address, 16);
  EXPECT_EQ(first.Quantity, 1);
  EXPECT_EQ(first.SlaveID, 3);
  EXPECT_EQ(first.GatewayID, gw);
  EXPECT_EQ(first.DeviceID, dev);
  EXPECT_EQ(first.Values, std::vector<int>{215});
  EXPECT_TRUE(first.OK);

  // Five more reads bring the same 215, so the message count must stay at 1: only a changed
  // payload is published.
  waitReads(rig, "temp", 5);  // the same value again and again
  rig.Flush();
  EXPECT_EQ(rig.Messages(topic).size(), 1u);

  slave->SetHolding(0x10, 214);
  ASSERT_TRUE(rig.WaitMessages(topic, 2));
  EXPECT_EQ(rig.Messages(topic)[1].payload, "21.4");
  waitReads(rig, "temp", 5);
  rig.Flush();
  EXPECT_EQ(rig.Messages(topic).size(), 2u);

  // Forgetting the cached payload (a parameter edited through the API) sends it once more.
  rig.mgr().invalidatePublished(id);
  ASSERT_TRUE(rig.WaitMessages(topic, 3));
  EXPECT_EQ(rig.Messages(topic)[2].payload, "21.4");

  // pollLoop logs this plan line each time it starts. A count of exactly 1 shows the connection
  // never dropped during the test.
  EXPECT_EQ(logs.Count("[gw " + std::to_string(gw) + "] pollLoop: 1 циклических + 0 одноразовых параметров [dev3/temp@0x0010/-1s]"), 1);
}

// With and without read batching: the same texts, payloads and errors.
class PayloadTest : public ::testing::TestWithParam<bool> {};
// Runs each PayloadTest twice, with batchReads off and on, named after the parameter.
INSTANTIATE_TEST_SUITE_P(Batching, PayloadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Merged" : "OneByOne"; });

TEST_P(PayloadTest, PayloadStylesTextsAndFailedDecodes) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  Rig rig;
  int64_t gw = rig.AddGateway({.port = slave->Port(), .batchReads = GetParam()});
  int64_t dev = rig.AddDevice(gw, 1, "d");

  struct Case {
    std::string key;
    std::string regType;
    std::string style;
    int value;  // register word or bit
    std::string payload;  // "" = nothing is published
    std::string text;     // status text, or the status error when nothing is published
  };
  // A non-zero register word counts as true, so 7 under "yesno" publishes "yes" while the text
  // stays the number "7". An empty style publishes the bit as "1".
  const Case cases[] = {
      {"coil_on", "coil", "onoff", 1, "on", "ON"},
      {"coil_off", "coil", "onoff", 0, "off", "OFF"},
      {"coil_plain", "coil", "", 1, "1", "ON"},
      {"discrete", "discrete", "TrueFalse", 1, "True", "ON"},
      {"yes", "holding", "yesno", 7, "yes", "7"},
      {"no", "holding", "yesno", 0, "no", "0"},
      {"ten", "holding", "10", 5, "5", "5"},
      {"lower", "input", "truefalse", 2, "true", "2"},
      {"enable", "holding", "enabledisable", 0, "disable", "0"},
      {"odd", "holding", "Yes/No", 3, "1", "3"},  // a style not in the table gives 1/0
  };
  std::map<std::string, int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Parameter p;
    p.PKey = c.key;
    p.RegType = ParseRegKind(c.regType).value();
    // Consecutive addresses starting at 100 let neighbouring holding registers merge when batching
    // is on.
    p.Address = static_cast<int>(100 + i);
    p.MqttBoolStyle = c.style;
    ids[c.key] = rig.AddParam(dev, p);
    if (c.regType == "coil") slave->SetCoil(p.Address, c.value != 0);
    if (c.regType == "discrete") slave->SetDiscrete(p.Address, c.value != 0);
    if (c.regType == "holding") slave->SetHolding(p.Address, c.value);
    if (c.regType == "input") slave->SetInput(p.Address, c.value);
  }
  // An enumeration changes the status text only.
  Parameter mode = holding("mode", 200);
  // The enumeration changes only the text, to "Авто"; the payload below stays "2".
  mode.Enum = std::vector<EnumOpt>{{2, "Авто"}};
  ids["mode"] = rig.AddParam(dev, mode);
  slave->SetHolding(200, 2);
  // A string over three registers; NUL and trailing spaces dropped.
  Parameter name = holding("name", 210);
  name.DataType = DataKind::String;
  name.Quantity = 3;
  ids["name"] = rig.AddParam(dev, name);
  slave->SetHolding(210, 0x4142);
  slave->SetHolding(211, 0x4300);
  slave->SetHolding(212, 0x2020);
  // Retain switched off.
  Parameter loose = holding("loose", 220);
  loose.MqttRetain = false;
  ids["loose"] = rig.AddParam(dev, loose);
  slave->SetHolding(220, 9);
  // The no-data marker and a float32 NaN.
  Parameter marker = holding("marker", 230);
  marker.DataType = DataKind::Int16;
  marker.HasInvalidValue = true;
  // The slave holds exactly the marker value, so the read succeeds but the parameter ends offline
  // with an error and nothing published.
  marker.InvalidValue = 0x7FFF;
  ids["marker"] = rig.AddParam(dev, marker);
  slave->SetHolding(230, 0x7FFF);
  Parameter nan = holding("nan", 240);
  nan.DataType = DataKind::Float32;
  nan.Quantity = 2;
  ids["nan"] = rig.AddParam(dev, nan);
  slave->SetHolding(240, 0x7FC0);
  slave->SetHolding(241, 0x0000);

  rig.mgr().ReloadAll();
  for (const Case& c : cases) {
    ASSERT_TRUE(rig.WaitParam(ids[c.key], [](const ParamStatus& s) { return s.Online; })) << c.key;
    EXPECT_EQ(rig.Param(ids[c.key])->Text, c.text) << c.key;
    // Only coils and discrete inputs carry a bit; for registers BoolValue stays false even when
    // the word is non-zero.
    EXPECT_EQ(rig.Param(ids[c.key])->BoolValue, c.regType == "coil" || c.regType == "discrete" ? c.value != 0 : false)
        << c.key;
    ASSERT_TRUE(rig.WaitMessages("test/d/" + c.key, 1)) << c.key;
    EXPECT_EQ(rig.Messages("test/d/" + c.key)[0].payload, c.payload) << c.key;
  }
  ASSERT_TRUE(rig.WaitMessages("test/d/mode", 1));
  EXPECT_EQ(rig.Messages("test/d/mode")[0].payload, "2");
  EXPECT_EQ(rig.Param(ids["mode"])->Text, "Авто");
  ASSERT_TRUE(rig.WaitMessages("test/d/name", 1));
  EXPECT_EQ(rig.Messages("test/d/name")[0].payload, "ABC");
  EXPECT_EQ(rig.Param(ids["name"])->Text, "ABC");
  // A string has no numeric value, so Value stays 0.
  EXPECT_EQ(rig.Param(ids["name"])->Value, 0);
  ASSERT_TRUE(rig.WaitMessages("test/d/loose", 1));
  EXPECT_FALSE(rig.Messages("test/d/loose")[0].retain);
  EXPECT_TRUE(rig.Messages("test/d/mode")[0].retain);

  ASSERT_TRUE(rig.WaitParam(ids["marker"], [](const ParamStatus& s) { return !s.Error.empty(); }));
  EXPECT_FALSE(rig.Param(ids["marker"])->Online);
  EXPECT_EQ(rig.Param(ids["marker"])->Error, "нет данных от котла");
  EXPECT_TRUE(rig.Traffic("marker").front().OK);  // the read itself went well

  // NaN is published as its text and shows in the status as null with the text "NaN".
  ASSERT_TRUE(rig.WaitMessages("test/d/nan", 1)) << rig.Param(ids["nan"])->Error << rig.Param(ids["nan"])->Text;
  EXPECT_EQ(rig.Messages("test/d/nan")[0].payload, "NaN");
  auto nanStatus = *rig.Param(ids["nan"]);
  EXPECT_TRUE(std::isnan(nanStatus.Value));
  EXPECT_EQ(nanStatus.Text, "NaN");
  // The JSON writer renders a NaN value as null while keeping the text "NaN".
  core::JsonWriter w;
  WriteParamStatus(w, nanStatus);
  EXPECT_NE(w.str().find(R"("value":null,"boolValue":false,"text":"NaN")"), std::string::npos) << w.str();

  rig.Flush();
  EXPECT_TRUE(rig.Messages("test/d/marker").empty());
  // Merged, the neighbouring holding registers went out as one request, named by all three.
  EXPECT_EQ(rig.Traffic("yes,no,ten").empty(), !GetParam());
}

// A device that answers a read across an undefined register with an exception: the merge is
// given up, every value still arrives, and nothing is left marked as failed.
TEST(ReadTest, MergeAcrossAnUndefinedRegisterFallsBackToSingleReads) {
  LogCapture logs;
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  // Register 11 lies between 10 and 12. batchHole 1 lets the merge span it, so the merged read
  // reaches the undefined register and gets an exception.
  slave->SetUndefinedHolding(11);
  Rig rig;
  int64_t gw = rig.AddGateway({.port = slave->Port(), .batchReads = true, .batchHole = 1});
  int64_t dev = rig.AddDevice(gw, 1, "d", 60);
  int64_t low = rig.AddParam(dev, holding("low", 10));
  int64_t high = rig.AddParam(dev, holding("high", 12));
  slave->SetHolding(10, 1);
  slave->SetHolding(12, 2);
  rig.mgr().ReloadAll();
  ASSERT_TRUE(rig.WaitMessages("test/d/low", 1));
  ASSERT_TRUE(rig.WaitMessages("test/d/high", 1));
  EXPECT_TRUE(rig.Param(low)->Online);
  EXPECT_TRUE(rig.Param(high)->Online);
  ASSERT_FALSE(rig.Traffic("low,high").empty());
  EXPECT_NE(rig.Traffic("low,high").front().Err.find("illegal data address"), std::string::npos);
  rig.Flush();
  // A single merged entry and a single log line show that the flagged items were then read alone
  // for the rest of the connection.
  EXPECT_EQ(logs.Count("читаются по одному"), 1);  // said once, and the merge not tried again
  EXPECT_EQ(rig.Traffic("low,high").size(), 1u);
}

// Modbus TCP answer to a read of holding registers: every register holds `value`.
std::vector<uint8_t> holdingAnswer(const std::vector<uint8_t>& request, uint16_t value) {
  // Bytes 10 and 11 of a Modbus TCP read request hold the register count. Bytes 0 and 1, the
  // transaction id, and byte 6, the unit id, are echoed. The length field counts the unit id,
  // function and byte count plus the data. Example: count 2 gives 4 data bytes, length 7, and a
  // 13-byte answer.
  int count = request[10] << 8 | request[11];
  int bytes = 2 * count;
  std::vector<uint8_t> out = {request[0], request[1], 0, 0, static_cast<uint8_t>((bytes + 3) >> 8),
                              static_cast<uint8_t>(bytes + 3), request[6], 0x03, static_cast<uint8_t>(bytes)};
  for (int i = 0; i < count; ++i) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

TEST(ReadTest, SilentDeviceIsMarkedWhileOthersKeepBeingRead) {
  // Unit 1 answers every read with 42; unit 2 never answers.
  auto slave = ScriptedSlave::Start(ScriptedSlave::Framing::Tcp, [](const std::vector<uint8_t>& request) {
    // Byte 6 is the unit id; an empty Reply leaves the request unanswered.
    if (request[6] != 1) return ScriptedSlave::Reply{};
    return ScriptedSlave::Reply{holdingAnswer(request, 42)};
  });
  ASSERT_TRUE(slave);
  Rig rig;
  // A 200 ms timeout lets the silent unit's read fail quickly.
  int64_t gw = rig.AddGateway({.port = slave->Port(), .timeoutMs = 200});
  int64_t good = rig.AddParam(rig.AddDevice(gw, 1, "good"), holding("a", 1));
  int64_t mute = rig.AddParam(rig.AddDevice(gw, 2, "mute"), holding("b", 1));
  rig.mgr().ReloadAll();

  ASSERT_TRUE(rig.WaitParam(mute, [](const ParamStatus& s) { return !s.Error.empty(); }));
  EXPECT_EQ(rig.Param(mute)->Error, "request timed out");
  EXPECT_FALSE(rig.Param(mute)->Online);
  const ModbusEntry failed = rig.Traffic("b").front();
  EXPECT_FALSE(failed.OK);
  EXPECT_EQ(failed.Err, "request timed out");
  EXPECT_TRUE(failed.Values.empty());

  // A time-out is a device-level error, so it marks only "b". The connection stays up, "a" keeps
  // being read, and the gateway stays online without error.
  waitReads(rig, "a", 3);
  waitReads(rig, "b", 2);
  EXPECT_TRUE(rig.Param(good)->Online) << rig.Param(good)->Error;
  EXPECT_EQ(rig.Param(good)->Text, "42");
  ASSERT_TRUE(rig.Gateway(gw));
  EXPECT_TRUE(rig.Gateway(gw)->Online);
  EXPECT_EQ(rig.Gateway(gw)->Error, "");
}

TEST(ReadTest, ConnectionResetReconnectsAndReadsReadOnceAgain) {
  LogCapture logs;
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  Rig rig;
  // A gap of 20 ms keeps the first read-once entry inside the log's 2000-entry window.
  int64_t gw = rig.AddGateway({.port = slave->Port(), .gapMs = 20, .reconnectMs = 100});
  int64_t dev = rig.AddDevice(gw, 1, "d");
  Parameter serial = holding("serial", 5);
  // A read-once parameter is read at the start of every connection, before the cycle, so a
  // reconnect reads it again.
  serial.ReadOnce = true;
  rig.AddParam(dev, serial);
  int64_t v = rig.AddParam(dev, holding("v", 6));
  rig.mgr().ReloadAll();
  const std::string tag = "[gw " + std::to_string(gw) + "] ";

  ASSERT_TRUE(logs.WaitFor(tag + "подключено к 127.0.0.1:" + std::to_string(slave->Port())));
  ASSERT_TRUE(WaitFor([&] { return rig.Traffic("v").size() >= 3; }));
  EXPECT_EQ(rig.Traffic("serial").size(), 1u);  // not part of the cycle
  EXPECT_TRUE(rig.Gateway(gw)->Online);

  // Dropping the connection is not a device-level error, so the poll loop ends. The gateway goes
  // offline, and the reconnect delay appears in the log.
  slave->SetDropOnRequest(true);
  ASSERT_TRUE(WaitFor([&] { return !rig.Gateway(gw)->Online; }));
  const std::string cause = rig.Gateway(gw)->Error;
  EXPECT_FALSE(cause.empty());
  EXPECT_FALSE(isDeviceLevelErr(Error{cause})) << cause;
  ASSERT_TRUE(logs.WaitFor(tag + cause + " — переподключение через 100 мс"));

  slave->SetDropOnRequest(false);
  // The second connect line shows the reconnect happened.
  ASSERT_TRUE(logs.WaitFor(tag + "подключено к", 2));
  ASSERT_TRUE(WaitFor([&] {
    auto all = rig.Traffic("serial");
    return std::count_if(all.begin(), all.end(), [](const ModbusEntry& e) { return e.OK; }) >= 2;
  }));
  ASSERT_TRUE(rig.WaitParam(v, [](const ParamStatus& s) { return s.Online; }));
  ASSERT_TRUE(WaitFor([&] { return rig.Gateway(gw)->Online; }));
}

TEST(ReadTest, UnreachableGatewayReportsAndRetries) {
  LogCapture logs;
  Rig rig;
  // Nothing listens on this port, so every connection attempt is refused.
  int port = velmora::testing::FreePort();
  int64_t gw = rig.AddGateway({.port = port, .reconnectMs = 150});
  rig.mgr().ReloadAll();
  const std::string tag = "[gw " + std::to_string(gw) + "] подключение не удалось: ";
  ASSERT_TRUE(logs.WaitFor(tag, 2));
  // Every failed attempt logs its retry delay.
  EXPECT_EQ(logs.Count("(повтор через 150 мс)"), logs.Count(tag));
  EXPECT_FALSE(rig.Gateway(gw)->Online);
  EXPECT_NE(rig.Gateway(gw)->Error.find("connection refused"), std::string::npos) << rig.Gateway(gw)->Error;
}

}  // namespace
}  // namespace velmora::poller
