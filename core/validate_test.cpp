// The bounds of the configuration records, each on both sides of its edge: a row of every table
// changes one field of a valid record and names the error text expected (empty: accepted).
#include "core/validate.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

// One row of a bounds table for record type R: a label, an edit applied to a copy of the base
// record, and the text expected back.
template <class R>
struct Case {
  // Streamed into every failure message, so the broken row can be found among the dozens in one
  // table.
  const char* what;
  // Edits the copy in place. It may replace the whole record, as the "all zero" gateway row does
  // with Gateway{}.
  std::function<void(R&)> tweak;
  std::string error;  // empty: the record passes
};

// Runs each row against its own fresh copy of base, so one row's edit never leaks into the next.
// validate is a plain function pointer, which each Validate* function in the header fits because
// each takes its record by const reference.
template <class R>
void expectAll(const R& base, const std::vector<Case<R>>& cases, Status (*validate)(const R&)) {
  for (const Case<R>& c : cases) {
    // The copy is taken per row, and the row's tweak then changes only the field under test.
    R r = base;
    c.tweak(r);
    Status st = validate(r);
    // An empty expected text means the row must pass. If it is refused instead, the refusal text
    // is printed so the bound that fired is visible.
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().text;
      continue;
    }
    // ASSERT rather than EXPECT: when a record that should fail is accepted, the helper returns at
    // once, before error() is read from a Status that holds no error. The remaining rows of that
    // table are then skipped.
    ASSERT_FALSE(st.has_value()) << c.what << ": accepted";
    EXPECT_EQ(st.error().kind, ErrorKind::Failed) << c.what;
    // A substring match, so a row may give the whole message or only part of it, such as the field
    // tag "(batchSpan)" when the range is already shown by a neighbouring row.
    EXPECT_NE(st.error().text.find(c.error), std::string::npos) << c.what << ": " << st.error().text;
    // Checked after the defaults, so the record with its defaults gives the same answer.
    if constexpr (!std::is_same_v<R, MQTTConfig>) {
      // if constexpr discards this branch when R is MQTTConfig, so applyDefaults is not
      // instantiated for that type and the broker settings are checked only as given.
      R defaulted = r;
      defaulted.applyDefaults();
      Status again = validate(defaulted);
      // If the defaulted record is accepted, the left side is "". That can never equal the
      // non-empty refusal text, so the check catches both a record that defaults its way into
      // passing and a message that changes once defaults are applied.
      EXPECT_EQ(again.has_value() ? "" : again.error().text, st.error().text) << c.what;
    }
  }
}

// With a multibyte s such as "ж" (two bytes in UTF-8), the result holds n characters but 2n bytes.
// The Cyrillic rows rely on this to show that the caps count characters, not bytes.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each sits exactly at a cap: 128 for names, keys, units and other short texts, 256 for hosts,
// serial devices, prefixes and topics. Rows append one more character to cross the cap.
const std::string k128 = repeat("a", 128);
const std::string k256 = repeat("a", 256);
// Non-finite values for the fields that must hold finite numbers: scale, offset, slider bounds and
// step, and enum option values.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The TCP-side gateway bounds, with the connection kind left as constructed. Serial line settings
// are ignored here. A timeout of 0 passes and takes the default, while -1 is refused. The gap has
// only an upper bound, so every negative value down to the int32 minimum passes. Batch span is
// 1..125, with 0 taking the default, and batch hole is 0..124.
TEST(ValidateGateway, BoundsOnBothSides) {
  Gateway tcp;
  tcp.Name = "Котельная";
  tcp.Host = "192.168.1.50";
  tcp.Port = 502;
  // Shared prefixes: each row appends the received value, so timeout + "60001" is the whole
  // message expected for TimeoutMs = 60001.
  const std::string timeout = "таймаут ответа, мс (timeoutMs): допустимо от 0 до 60000, получено ";
  const std::string reconnect = "переподключение, мс (reconnectMs): допустимо от 0 до 3600000, получено ";
  // The explicit template argument fixes R as Gateway, so the braced rows convert to Case<Gateway>
  // and ValidateGateway matches the function-pointer parameter.
  expectAll<Gateway>(tcp,
                     {
                         {"as given", [](Gateway&) {}, ""},
                         {"all zero", [](Gateway& g) { g = Gateway{}; }, ""},
                         {"name 128", [](Gateway& g) { g.Name = k128; }, ""},
                         {"name 128 Cyrillic", [](Gateway& g) { g.Name = repeat("ж", 128); }, ""},
                         {"name 129", [](Gateway& g) { g.Name = k128 + "ж"; },
                          "название (name): не длиннее 128 символов, получено 129"},
                         {"host 256", [](Gateway& g) { g.Host = k256; }, ""},
                         {"host 257", [](Gateway& g) { g.Host = k256 + "a"; }, "адрес (host): не длиннее 256"},
                         {"serial device 257", [](Gateway& g) { g.SerialDevice = k256 + "a"; },
                          "COM-порт (serialDevice): не длиннее 256"},
                         {"parity 129", [](Gateway& g) { g.Parity = k128 + "N"; }, "чётность (parity): не длиннее 128"},
                         {"port 0", [](Gateway& g) { g.Port = 0; }, ""},
                         {"port 65535", [](Gateway& g) { g.Port = 65535; }, ""},
                         {"port 65536", [](Gateway& g) { g.Port = 65536; },
                          "TCP-порт (port): допустимо от 0 до 65535, получено 65536"},
                         {"port -1 Modbus TCP", [](Gateway& g) { g.ConnType = ConnKind::TcpNative, g.Port = -1; },
                          "TCP-порт (port): допустимо от 0 до 65535, получено -1"},
                         {"line settings unused over TCP", [](Gateway& g) { g.Baud = -1, g.DataBits = 99, g.StopBits = -3; }, ""},
                         {"timeout 0 takes the default", [](Gateway& g) { g.TimeoutMs = 0; }, ""},
                         {"timeout -1", [](Gateway& g) { g.TimeoutMs = -1; }, timeout + "-1"},
                         {"timeout 60000", [](Gateway& g) { g.TimeoutMs = 60000; }, ""},
                         {"timeout 60001", [](Gateway& g) { g.TimeoutMs = 60001; }, timeout + "60001"},
                         {"gap -1 is no pause", [](Gateway& g) { g.GapMs = -1; }, ""},
                         {"gap lowest", [](Gateway& g) { g.GapMs = std::numeric_limits<int32_t>::min(); }, ""},
                         {"gap 60000", [](Gateway& g) { g.GapMs = 60000; }, ""},
                         {"gap 60001", [](Gateway& g) { g.GapMs = 60001; },
                          "пауза между запросами, мс (gapMs): допустимо не больше 60000, получено 60001"},
                         {"reconnect -1", [](Gateway& g) { g.ReconnectMs = -1; }, reconnect + "-1"},
                         {"reconnect 3600000", [](Gateway& g) { g.ReconnectMs = 3600000; }, ""},
                         {"reconnect 3600001", [](Gateway& g) { g.ReconnectMs = 3600001; }, reconnect + "3600001"},
                         {"batch span 0 takes the default", [](Gateway& g) { g.BatchSpan = 0; }, ""},
                         {"batch span 125", [](Gateway& g) { g.BatchSpan = 125; }, ""},
                         {"batch span 126", [](Gateway& g) { g.BatchSpan = 126; },
                          "объединение: максимум регистров в запросе (batchSpan): допустимо от 1 до 125, получено 126"},
                         {"batch span -1", [](Gateway& g) { g.BatchSpan = -1; }, "(batchSpan)"},
                         {"batch hole 124", [](Gateway& g) { g.BatchHole = 124; }, ""},
                         {"batch hole 125", [](Gateway& g) { g.BatchHole = 125; },
                          "объединение: допустимый пропуск регистров (batchHole): допустимо от 0 до 124, получено 125"},
                         {"batch hole -1", [](Gateway& g) { g.BatchHole = -1; }, "(batchHole)"},
                     },
                     ValidateGateway);

  // The same checks with ConnType set to Serial. The line settings now have bounds (baud
  // 300..1000000, data bits 5..8, stop bits 1..2), and the TCP port is not checked, so Port = -1
  // passes.
  Gateway serial;
  serial.ConnType = ConnKind::Serial;
  serial.SerialDevice = "/dev/ttyUSB0";
  expectAll<Gateway>(serial,
                     {
                         {"defaults", [](Gateway&) {}, ""},
                         {"port unused on a serial line", [](Gateway& g) { g.Port = -1; }, ""},
                         {"baud 299", [](Gateway& g) { g.Baud = 299; },
                          "скорость (baud): допустимо от 300 до 1000000, получено 299"},
                         {"baud 300", [](Gateway& g) { g.Baud = 300; }, ""},
                         {"baud 1000000", [](Gateway& g) { g.Baud = 1000000; }, ""},
                         {"baud 1000001", [](Gateway& g) { g.Baud = 1000001; }, "скорость (baud)"},
                         {"data bits 4", [](Gateway& g) { g.DataBits = 4; },
                          "биты данных (dataBits): допустимо от 5 до 8, получено 4"},
                         {"data bits 5", [](Gateway& g) { g.DataBits = 5; }, ""},
                         {"data bits 9", [](Gateway& g) { g.DataBits = 9; }, "биты данных (dataBits)"},
                         {"stop bits 2", [](Gateway& g) { g.StopBits = 2; }, ""},
                         {"stop bits 3", [](Gateway& g) { g.StopBits = 3; },
                          "стоп-биты (stopBits): допустимо от 1 до 2, получено 3"},
                         {"stop bits -1", [](Gateway& g) { g.StopBits = -1; }, "стоп-биты (stopBits)"},
                     },
                     ValidateGateway);
}

// The slave address must be 1..247, and 0 takes the default 1. So 300, which one byte would hold
// as 44 (300 − 256), is refused rather than polling another slave. The poll period may be -1 for
// continuous polling, or up to 86400 seconds. The MQTT prefix allows at most 256 characters, and
// the short texts at most 128.
TEST(ValidateDevice, BoundsOnBothSides) {
  Device d;
  d.GatewayID = 1;
  d.Name = "Котёл";
  d.SlaveID = 10;
  d.MqttPrefix = "home/boiler";
  const std::string slave = "адрес slave (slaveId): допустимо от 1 до 247, получено ";
  // "+" and "#" are MQTT wildcard characters, and NUL cannot appear in a topic string. So one
  // message covers all three, whichever character is present.
  const std::string wildcard = "MQTT-префикс (mqttPrefix): символы «+», «#» и NUL недопустимы";
  expectAll<Device>(d,
                    {
                        {"as given", [](Device&) {}, ""},
                        {"slave 0 takes the default 1", [](Device& x) { x.SlaveID = 0; }, ""},
                        {"slave 1", [](Device& x) { x.SlaveID = 1; }, ""},
                        {"slave 247", [](Device& x) { x.SlaveID = 247; }, ""},
                        {"slave 248", [](Device& x) { x.SlaveID = 248; }, slave + "248"},
                        {"slave 300 would wrap to 44", [](Device& x) { x.SlaveID = 300; }, slave + "300"},
                        {"slave -1", [](Device& x) { x.SlaveID = -1; }, slave + "-1"},
                        {"continuous polling", [](Device& x) { x.PollSeconds = -1; }, ""},
                        {"poll 86400", [](Device& x) { x.PollSeconds = 86400; }, ""},
                        {"poll 86401", [](Device& x) { x.PollSeconds = 86401; },
                         "период опроса, с (pollSeconds): допустимо не больше 86400, получено 86401"},
                        {"prefix with +", [](Device& x) { x.MqttPrefix = "home/+/boiler"; }, wildcard},
                        {"prefix with #", [](Device& x) { x.MqttPrefix = "home/#"; }, wildcard},
                        {"prefix with NUL", [](Device& x) { x.MqttPrefix = std::string("home\0x", 6); }, wildcard},
                        {"prefix 256", [](Device& x) { x.MqttPrefix = k256; }, ""},
                        {"prefix 257", [](Device& x) { x.MqttPrefix = k256 + "a"; },
                         "MQTT-префикс (mqttPrefix): не длиннее 256 символов, получено 257"},
                        {"name 129", [](Device& x) { x.Name = k128 + "a"; }, "название (name): не длиннее 128"},
                        {"type 129", [](Device& x) { x.Type = k128 + "a"; }, "тип (type): не длиннее 128"},
                        {"icon 129", [](Device& x) { x.Icon = k128 + "a"; }, "иконка (icon): не длиннее 128"},
                        {"template id 129", [](Device& x) { x.TemplateID = k128 + "a"; }, "шаблон (templateId)"},
                        // Stray continuation bytes count as characters once past four bytes each.
                        {"name of 600 continuation bytes", [](Device& x) { x.Name = repeat("\x80", 600); },
                         "название (name): не длиннее 128 символов, получено 150"},
                    },
                    ValidateDevice);
}

// ValidateDevice covers only the device's own fields. A broken entry in Params passes there and is
// caught only by ValidateDeviceWithParams, whose message puts the parameter's label in front of
// its own text.
TEST(ValidateDevice, ParametersAreCheckedOnlyWithTheDevice) {
  Device d;
  d.Name = "Котёл";
  Parameter fine;
  fine.PKey = "t";
  Parameter broken;
  broken.PKey = "t_set";
  broken.Address = 70000;
  d.Params = {fine, broken};
  // Params holds a parameter with Address 70000, yet the device alone is accepted.
  EXPECT_TRUE(ValidateDevice(d).has_value());
  // The first parameter, "t", is valid, so the error comes from the second and is labelled with
  // its key «t_set».
  Status st = ValidateDeviceWithParams(d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "параметр «t_set»: адрес регистра (address): допустимо от 0 до 65535, получено 70000");
  // The device's own bounds come first; a parameter without a key is named by its default.
  d.SlaveID = 248;
  // rfind with position 0 can only match at the start, so this asserts that the message begins
  // with the slave bound. With both the slave and a parameter out of range, the device's own error
  // is the one returned.
  EXPECT_EQ(ValidateDeviceWithParams(d).error().text.rfind("адрес slave (slaveId)", 0), 0u);
  d.SlaveID = 1;
  // A default-constructed parameter has an empty key. The expected label is «value», not a
  // position, so the label is taken after the defaults have filled the key.
  d.Params = {Parameter{}};
  d.Params[0].BitShift = 16;
  EXPECT_EQ(ValidateDeviceWithParams(d).error().text, "параметр «value»: сдвиг (bitShift): допустимо от 0 до 15, получено 16");
}

// Address is 0..65535. Quantity is 1..125 for holding and input registers and 1..2000 for coils
// and discrete inputs, with 0 taking the default 1. The 32-bit types need at least 2 registers.
// Address plus quantity may not pass 65536.
TEST(ValidateParameter, AddressQuantityAndDataType) {
  Parameter p;
  p.PKey = "t";
  p.Address = 16;
  // Sent as the start address, so a value over 65535 is refused rather than wrapped. The row name
  // says 65536 would become 0.
  const std::string address = "адрес регистра (address): допустимо от 0 до 65535, получено ";
  const std::string registers = "количество регистров (quantity): допустимо от 1 до 125, получено ";
  const std::string bits = "количество регистров (quantity): допустимо от 1 до 2000, получено ";
  // The block ends one past its last register, so the cap is 65536. 65535 + 1 = 65536 passes and
  // 65535 + 2 = 65537 is refused. Likewise 65411 + 125 = 65536 passes against 65412 + 125 = 65537,
  // and for coils 63536 + 2000 = 65536 passes against 63537 + 2000 = 65537.
  const std::string end = "адрес регистра + количество (address + quantity): допустимо не больше 65536, получено ";
  // Builds a tweak that sets register kind, data type and quantity together. It captures by value,
  // so each returned lambda keeps its own three arguments after type has returned.
  auto type = [](RegKind regType, DataKind dataType, int q) {
    return [=](Parameter& x) { x.RegType = regType, x.DataType = dataType, x.Quantity = q; };
  };
  // The "coil typed float32" row passes with quantity 1: the two-register minimum for 32-bit types
  // applies only to holding and input registers.
  expectAll<Parameter>(p,
                       {
                           {"defaults", [](Parameter&) {}, ""},
                           {"address -1", [](Parameter& x) { x.Address = -1; }, address + "-1"},
                           {"address 0", [](Parameter& x) { x.Address = 0; }, ""},
                           {"address 65535", [](Parameter& x) { x.Address = 65535; }, ""},
                           {"address 65536 would wrap to 0", [](Parameter& x) { x.Address = 65536; }, address + "65536"},
                           {"quantity 0 takes the default 1", [](Parameter& x) { x.Quantity = 0; }, ""},
                           {"quantity -1", [](Parameter& x) { x.Quantity = -1; }, registers + "-1"},
                           {"holding 125", type(RegKind::Holding, DataKind::String, 125), ""},
                           {"holding 126", type(RegKind::Holding, DataKind::String, 126), registers + "126"},
                           {"input 126", type(RegKind::Input, DataKind::Uint16, 126), registers + "126"},
                           {"coil 2000", type(RegKind::Coil, DataKind::Uint16, 2000), ""},
                           {"coil 2001", type(RegKind::Coil, DataKind::Uint16, 2001), bits + "2001"},
                           {"discrete 2001", type(RegKind::Discrete, DataKind::Uint16, 2001), bits + "2001"},
                           {"discrete 0 takes 1", type(RegKind::Discrete, DataKind::Uint16, 0), ""},
                           {"float32 in 1 register", type(RegKind::Holding, DataKind::Float32, 1),
                            "количество регистров (quantity): для типа float32 нужно не меньше 2, получено 1"},
                           {"int32 in 1 register", type(RegKind::Input, DataKind::Int32, 1), "для типа int32 нужно не меньше 2"},
                           {"uint32 in 1 register", type(RegKind::Holding, DataKind::Uint32, 1), "для типа uint32 нужно не меньше 2"},
                           {"float32 in 2 registers", type(RegKind::Holding, DataKind::Float32, 2), ""},
                           {"int16 in 1 register", type(RegKind::Holding, DataKind::Int16, 1), ""},
                           {"string in 1 register", type(RegKind::Holding, DataKind::String, 1), ""},
                           // A bit's value is the first bit read, whatever the data type says.
                           {"coil typed float32", type(RegKind::Coil, DataKind::Float32, 1), ""},
                           {"last register", [](Parameter& x) { x.Address = 65535, x.Quantity = 1; }, ""},
                           {"past the last register", [](Parameter& x) { x.Address = 65535, x.Quantity = 2; }, end + "65537"},
                           {"block up to the end", [](Parameter& x) { x.Address = 65411, x.Quantity = 125; }, ""},
                           {"block past the end", [](Parameter& x) { x.Address = 65412, x.Quantity = 125; }, end + "65537"},
                           {"bits up to the end", [](Parameter& x) { x.RegType = RegKind::Coil, x.Address = 63536, x.Quantity = 2000; }, ""},
                           {"bits past the end", [](Parameter& x) { x.RegType = RegKind::Coil, x.Address = 63537, x.Quantity = 2000; },
                            end + "65537"},
                       },
                       ValidateParameter);
}

// Bit shift is 0..15. The poll period follows the device's rule. Scale, offset and slider values
// must be finite. The key allows at most 128 characters and no "+", "#" or NUL, though a slash
// passes. Both topics allow at most 256 characters under the same character rule. An enum may have
// at most 256 options, each with text up to 128 characters and a finite value.
TEST(ValidateParameter, ShiftPeriodNumbersTextsAndTopics) {
  Parameter p;
  p.PKey = "t";
  const std::string shift = "сдвиг (bitShift): допустимо от 0 до 15, получено ";
  const std::string pkey = "ключ (pkey): символы «+», «#» и NUL недопустимы";
  // 256 identical options. The "256 options" row passes, so the enum cap counts entries and
  // repeated values and texts are accepted up to that count. The 257 row appends one distinct
  // option to cross it.
  std::vector<EnumOpt> most(256, EnumOpt{1, "да"});
  expectAll<Parameter>(
      p,
      {
          {"shift -1", [](Parameter& x) { x.BitShift = -1; }, shift + "-1"},
          {"shift 0", [](Parameter& x) { x.BitShift = 0; }, ""},
          {"shift 15", [](Parameter& x) { x.BitShift = 15, x.BitMask = 0x8000; }, ""},
          {"shift 16", [](Parameter& x) { x.BitShift = 16; }, shift + "16"},
          {"continuous polling", [](Parameter& x) { x.PollSeconds = -1; }, ""},
          {"poll 86401", [](Parameter& x) { x.PollSeconds = 86401; }, "период опроса, с (pollSeconds): допустимо не больше 86400"},
          {"scale NaN", [](Parameter& x) { x.Scale = kNaN; }, "множитель (scale): нужно конечное число"},
          {"offset infinite", [](Parameter& x) { x.Offset = -kInf; }, "смещение (offset): нужно конечное число"},
          {"slider bounds infinite", [](Parameter& x) { x.VMax = kInf; }, "макс (vmax)"},
          {"slider step NaN", [](Parameter& x) { x.VStep = kNaN; }, "шаг (vstep)"},
          {"key 128", [](Parameter& x) { x.PKey = k128; }, ""},
          {"key 129", [](Parameter& x) { x.PKey = k128 + "a"; }, "ключ (pkey): не длиннее 128 символов, получено 129"},
          {"key with +", [](Parameter& x) { x.PKey = "a+b"; }, pkey},
          {"key with #", [](Parameter& x) { x.PKey = "#"; }, pkey},
          {"key with NUL", [](Parameter& x) { x.PKey = std::string("a\0", 2); }, pkey},
          {"key with a slash", [](Parameter& x) { x.PKey = "a/b"; }, ""},
          {"name 129", [](Parameter& x) { x.Name = k128 + "a"; }, "название (name): не длиннее 128"},
          {"unit 128", [](Parameter& x) { x.Unit = k128; }, ""},
          {"unit 129", [](Parameter& x) { x.Unit = k128 + "a"; }, "ед. изм. (unit): не длиннее 128"},
          {"bool style 129", [](Parameter& x) { x.MqttBoolStyle = k128 + "a"; }, "формат bool (mqttBoolStyle)"},
          {"topic 256", [](Parameter& x) { x.MqttTopic = k256; }, ""},
          {"topic 257", [](Parameter& x) { x.MqttTopic = k256 + "a"; }, "MQTT-топик (mqttTopic): не длиннее 256"},
          {"topic with +", [](Parameter& x) { x.MqttTopic = "a/+/b"; },
           "MQTT-топик (mqttTopic): символы «+», «#» и NUL недопустимы"},
          {"command topic with #", [](Parameter& x) { x.CommandTopic = "a/#"; },
           "командный топик (commandTopic): символы «+», «#» и NUL недопустимы"},
          {"command topic 257", [](Parameter& x) { x.CommandTopic = k256 + "a"; }, "командный топик (commandTopic): не длиннее"},
          {"256 options", [&](Parameter& x) { x.Enum = most; }, ""},
          {"257 options", [&](Parameter& x) { x.Enum = most, x.Enum->push_back({2, "нет"}); },
           "enum (enum): не больше 256 вариантов, получено 257"},
          {"option text 129", [](Parameter& x) { x.Enum = std::vector<EnumOpt>{{1, k128 + "a"}}; }, "текст enum (enum.t)"},
          {"option value infinite", [](Parameter& x) { x.Enum = std::vector<EnumOpt>{{kInf, "x"}}; },
           "значение enum (enum.v): нужно конечное число"},
      },
      ValidateParameter);
}

// Broker bounds: port 0..65535, with 0 taking the default. Host and username allow up to 256
// characters, client ID up to 128, password up to 1024, and the base topic up to 256 with no "+",
// "#" or NUL. No row re-checks a defaulted copy, because expectAll skips that step for this type.
TEST(ValidateMQTTConfig, BoundsOnBothSides) {
  MQTTConfig c;
  c.Host = "broker.lan";
  c.Port = 1883;
  c.BaseTopic = "home";
  // The broker port's message has no "TCP-" prefix, unlike the gateway's, so each shared prefix
  // belongs to its own record type.
  const std::string port = "порт (port): допустимо от 0 до 65535, получено ";
  const std::string base = "базовый топик (baseTopic): символы «+», «#» и NUL недопустимы";
  expectAll<MQTTConfig>(c,
                        {
                            {"as given", [](MQTTConfig&) {}, ""},
                            {"port 0 takes the default", [](MQTTConfig& x) { x.Port = 0; }, ""},
                            {"port -1", [](MQTTConfig& x) { x.Port = -1; }, port + "-1"},
                            {"port 65535", [](MQTTConfig& x) { x.Port = 65535; }, ""},
                            {"port 65536", [](MQTTConfig& x) { x.Port = 65536; }, port + "65536"},
                            {"host 257", [](MQTTConfig& x) { x.Host = k256 + "a"; }, "адрес брокера (host): не длиннее 256"},
                            {"client id 128", [](MQTTConfig& x) { x.ClientID = k128; }, ""},
                            {"client id 129", [](MQTTConfig& x) { x.ClientID = k128 + "a"; }, "Client ID (clientId): не длиннее 128"},
                            {"login 257", [](MQTTConfig& x) { x.Username = k256 + "a"; }, "логин (username): не длиннее 256"},
                            {"password 1024", [](MQTTConfig& x) { x.Password = repeat("p", 1024); }, ""},
                            {"password 1025", [](MQTTConfig& x) { x.Password = repeat("p", 1025); },
                             "пароль (password): не длиннее 1024 символов, получено 1025"},
                            {"base topic with +", [](MQTTConfig& x) { x.BaseTopic = "home/+"; }, base},
                            {"base topic with #", [](MQTTConfig& x) { x.BaseTopic = "#"; }, base},
                            {"base topic with NUL", [](MQTTConfig& x) { x.BaseTopic = std::string("\0", 1); }, base},
                            {"base topic 257", [](MQTTConfig& x) { x.BaseTopic = k256 + "a"; }, "базовый топик (baseTopic): не длиннее 256"},
                        },
                        ValidateMQTTConfig);
}

// The rename endpoints share the name cap: 128 two-byte characters (256 bytes) pass. 129 are
// refused with the same message a record's name field gives.
TEST(ValidateName, SameCapAsEveryName) {
  EXPECT_TRUE(ValidateName(repeat("ж", 128)).has_value());
  // One character over the cap. The expected text reports 129 characters, not the 258 bytes the
  // string occupies.
  Status st = ValidateName(repeat("ж", 129));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "название (name): не длиннее 128 символов, получено 129");
}

}  // namespace
}  // namespace velmora::core
