// The catalogue's maps read through the codec: register words as devices send them, and the
// values and texts users see. Catches a wrong scale, mask, marker or word order in a map.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "codec/decode.h"
#include "codec/encode.h"
#include "library/library.h"

namespace velmora::library {
namespace {

// Takes the first row with this key in a template with this ID. A miss records a non-fatal failure
// and returns a default Parameter, so the calling test goes on and fails on that row's own checks.
Parameter catalogueParam(const std::string& id, const std::string& pkey) {
  for (const Template& t : Library()) {
    if (t.ID != id) continue;
    for (const Parameter& p : *t.Params) {
      if (p.PKey == pkey) return p;
    }
  }
  ADD_FAILURE() << "no " << id << " " << pkey;
  return {};
}

struct DecodeCase {
  const char* id;
  const char* pkey;
  std::vector<uint16_t> words;
  std::optional<double> value;  // nullopt: the register holds its "no data" marker
  const char* text;             // display text; "" when not checked
};

// Worked reads: 0x0A05 gives adapter_type 2 (mask 0x0700, shift 8), adapter_link 1 (bit 11) and a
// reboot code of 5 (the low byte). 0x0191 is 401, and 401 × 0.0625 is 25.0625. The words 0x0001,
// 0x86A0 join high half first into 100000, and × 0.01 that is 1000. The little-order DALI frame
// takes 0x0203 as its low half, giving 66051.
TEST(CatalogueDecodingTest, RegisterWordsReadAsPublished) {
  const DecodeCase cases[] = {
      {"onokom-hr-1-mb-b", "set_temp", {2350}, 23.5, "23.5 °C"},
      {"ecto-boiler-v2", "adapter_type", {0x0A05}, 2, "Navien"},
      {"ecto-boiler-v2", "adapter_link", {0x0A05}, 1, "Есть ответ"},
      {"ecto-boiler-v2", "adapter_reboot_code", {0x0A05}, 5, "5"},
      {"ecto-boiler-v2", "adapter_type", {0x7FFF}, std::nullopt, ""},
      {"ecto-boiler-v2", "adapter_link", {0x7FFF}, std::nullopt, ""},
      {"ecto-boiler-v2", "adapter_reboot_code", {0x7FFF}, std::nullopt, ""},
      {"ecto-boiler-v2", "t_outdoor", {0x00F6}, -10, "-10 °C"},
      {"ecto-boiler-v2", "t_outdoor", {0x007F}, std::nullopt, ""},
      {"ecto-boiler-v2", "pressure", {0x0012}, 1.8, "1.8 бар"},
      {"ecto-boiler-v2", "pressure", {0x00FF}, std::nullopt, ""},
      {"ecto-boiler-v2", "heat_on", {0x0002}, 1, "Включено"},
      {"wb-m1w2", "temp1", {0x0191}, 25.0625, ""},
      {"wb-m1w2", "temp2", {0xFF5E}, -10.125, ""},
      {"wb-msw-v4", "illuminance", {0x0001, 0x86A0}, 1000, "1000 лк"},
      {"qrv-wall-sensor-v1", "temp_ds18b20", {0x41AC, 0x0000}, 21.5, "21.5 °C"},
      {"wb-dali3", "bus1_frame", {0x0203, 0x0001}, 66051, "66051"},
      {"wb-mao4-20ma", "ch1_level", {505}, 50.5, "50.5 %"},
      {"breezart-2000-humi-aqua-tcp", "f_task", {5000}, 50, "50 %"},
      {"breezart-2000-humi-aqua-tcp", "cur_mode", {255}, 255, "Отладочный режим"},
      {"relay-16ch-rs485", "ch5", {1}, 1, "Включено"},
  };
  for (const DecodeCase& c : cases) {
    // Tags each failure with the template and key, since every case runs inside one loop.
    SCOPED_TRACE(std::string(c.id) + " " + c.pkey);
    Parameter p = catalogueParam(c.id, c.pkey);
    auto got = codec::decodeRegisters(p, c.words);
    if (!c.value) {
      // A marker word must come back as an error, and that error must be the no-data kind rather
      // than some other decode failure.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(codec::IsNoData(got.error()));
      continue;
    }
    // ASSERT returns from the whole test, so the cases after a failed decode go unchecked.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_NEAR(*got, *c.value, 1e-9);
    if (*c.text != '\0') {
      EXPECT_EQ(codec::ValueText(p, *got), c.text);
    }
  }
}

// The module takes command codes in its state registers: on opens, off closes.
TEST(CatalogueDecodingTest, SixteenChannelRelayWritesCommandCodes) {
  Parameter ch5 = catalogueParam("relay-16ch-rs485", "ch5");
  EXPECT_EQ(ch5.Address, 5);
  // On and off must become the open and close command codes rather than 1 and 0. Each option of
  // the global command must encode to 0x0700 for open and to 0x0800 for close.
  EXPECT_EQ(codec::FixedOnOffWord(ch5, 1), 0x0100);
  EXPECT_EQ(codec::FixedOnOffWord(ch5, 0), 0x0200);
  Parameter all = catalogueParam("relay-16ch-rs485", "all_relays");
  for (const EnumOpt& o : *all.Enum) {
    auto words = codec::encodeWrite(all, o.V);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(words->at(0), o.T == "Открыть все" ? 0x0700 : 0x0800) << o.T;
  }
}

// Each value must encode to exactly these words, count and order included. A wrong scale, a
// swapped word order or an extra word all fail the vector equality.
TEST(CatalogueDecodingTest, SettingsEncodeToRegisterWords) {
  struct Case {
    const char* id;
    const char* pkey;
    double value;
    std::vector<uint16_t> words;
  };
  const Case cases[] = {
      {"ecto-boiler-v2", "mode", 3, {3}},                  // "Отопл. + ГВС"
      {"onokom-hr-1-mb-b", "set_temp", 23.5, {2350}},      // hundredths of a degree
      {"wb-dali3", "bus1_frame", 66051, {0x0203, 0x0001}}, // low half first
  };
  for (const Case& c : cases) {
    auto words = codec::encodeWrite(catalogueParam(c.id, c.pkey), c.value);
    ASSERT_TRUE(words.has_value()) << c.pkey;
    EXPECT_EQ(*words, c.words) << c.id << " " << c.pkey;
  }
}

}  // namespace
}  // namespace velmora::library
