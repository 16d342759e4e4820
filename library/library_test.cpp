// The catalogue headers, in catalogue order, and the descriptions shown on the library screen.
#include "library/library.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::library {
namespace {

// One expected catalogue header, plus the number of parameters its map must have.
struct HeaderCase {
  const char* id;
  const char* vendor;
  const char* model;
  const char* name;
  const char* type;
  const char* icon;
  int32_t pollSeconds;
  int32_t builtinRev;
  size_t params;
};

// Position in this table is the catalogue position.
const HeaderCase kHeaders[] = {
    {"onokom-gr-1-mb-b", "ONOKOM", "GR-1-MB-B", "Кондиционер — ONOKOM GR-1-MB-B", "ac", "ac", 5, 1, 22},
    {"onokom-hr-1-mb-b", "ONOKOM", "HR-1-MB-B", "Кондиционер — ONOKOM HR-1-MB-B", "ac", "ac", 5, 0, 24},
    {"relsib-dvt-05-rs", "РЭЛСИБ", "ДВТ-05.RS.З", "Датчик влажности и температуры — РЭЛСИБ ДВТ-05.RS.З", "th_sensor",
     "humidity", 30, 0, 2},
    {"ds18b20-modbus", "—", "DS18B20/AHT20 RS485", "Датчик температуры/влажности — DS18B20/AHT20 Modbus", "th_sensor",
     "thermometer", 15, 0, 2},
    {"generic-relay", "—", "Реле (1 канал)", "Универсальное реле (1 канал)", "relay", "relay", 5, 0, 1},
    {"relay-16ch-rs485", "—", "16-канальное реле RS-485", "16-канальное реле Modbus RTU", "relay", "relay", 2, 1, 17},
    {"generic-temp", "—", "Датчик температуры", "Универсальный датчик температуры", "temp_sensor", "thermometer", 15, 0,
     1},
    {"wb-mr6c-v2", "Wiren Board", "WB-MR6C v.2", "Модуль реле WB-MR6C v.2", "relay", "relay", 2, 1, 30},
    {"wb-mr6cu-v2", "Wiren Board", "WB-MR6CU v.2", "Модуль реле WB-MR6CU v.2", "relay", "relay", 2, 1, 30},
    {"gtc-pvu", "GTC", "Приточно-вытяжная установка (GTC)", "Приточно-вытяжная установка — контроллер GTC",
     "ventilation", "fan", 5, 0, 21},
    {"wb-led", "Wiren Board", "WB-LED", "Светодиодный контроллер WB-LED", "dimmer", "light", 3, 0, 13},
    {"wb-mdm3", "Wiren Board", "WB-MDM3", "Диммер 3-канальный WB-MDM3", "dimmer", "dimmer", 3, 0, 12},
    {"wb-dali3", "Wiren Board", "WB-DALI3", "Шлюз DALI WB-DALI3", "generic", "light", 5, 0, 9},
    {"wb-mao4", "Wiren Board", "WB-MAO4", "Аналоговый выход WB-MAO4 (0-10В)", "dimmer", "dimmer", 3, 0, 8},
    {"wb-mao4-20ma", "Wiren Board", "WB-MAO4-20mA", "Аналоговый выход WB-MAO4-20mA (4-20мА)", "dimmer", "dimmer", 3, 0,
     8},
    {"ecto-boiler-v2", "ectoControl", "Адаптер котла v2 (жёлтая плата, OpenTherm/eBus/Navien)",
     "Управление котлом — адаптер ectoControl v2", "generic", "fire", 5, 5, 34},
    {"wb-msw-v4", "Wiren Board", "WB-MSW v.4", "Мультидатчик Wiren Board WB-MSW v.4", "sensor", "gauge", 10, 0, 13},
    {"qrv-wall-sensor-v1", "QRV-Device", "Wall Sensor v1", "QRV-Device Wall Sensor v1", "sensor", "gauge", 10, 1, 14},
    {"wb-m1w2", "Wiren Board", "WB-M1W2", "Преобразователь 1-Wire — WB-M1W2", "th_sensor", "thermometer", 5, 1, 6},
    {"haier-ycj-a002", "Haier", "YCJ-A002", "Адаптер кондиционера Haier YCJ-A002", "ac", "ac", 5, 1, 8},
    {"breezart-2000-humi-aqua-tcp", "Breezart", "2000 Humi Aqua P-NV-NF (Modbus TCP)",
     "Breezart 2000 Humi Aqua P-NV-NF (MODBUS TCP)", "ventilation", "fan", 5, 1, 16},
    {"breezart-2000-humi-aqua-rtu-over-tcp", "Breezart", "2000 Humi Aqua P-NV-NF (RTU over TCP)",
     "Breezart 2000 Humi Aqua P-NV-NF (Modbus RTU over TCP/IP)", "ventilation", "fan", 5, 1, 16},
    {"custom", "—", "Своё устройство", "Кастомное устройство (с нуля)", "generic", "chip", 5, 0, 1},
};

// A template added to Library() needs a row in kHeaders at the same position, and its sortIdx must
// equal that position.
TEST(CatalogueTest, HeadersInCatalogueOrder) {
  std::vector<Template> catalogue = Library();
  // Stops the test if the sizes differ, so the loop never reads past the end of kHeaders.
  ASSERT_EQ(catalogue.size(), std::size(kHeaders));
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const Template& t = catalogue[i];
    const HeaderCase& want = kHeaders[i];
    // Tags every failure in this iteration with the template id, so a mismatch names the entry.
    SCOPED_TRACE(want.id);
    EXPECT_EQ(t.ID, want.id);
    EXPECT_EQ(t.Vendor, want.vendor);
    EXPECT_EQ(t.Model, want.model);
    EXPECT_EQ(t.Name, want.name);
    EXPECT_EQ(t.Type, want.type);
    EXPECT_EQ(t.Icon, want.icon);
    EXPECT_EQ(t.PollSeconds, want.pollSeconds);
    EXPECT_EQ(t.BuiltinRev, want.builtinRev);
    EXPECT_EQ(t.sortIdx, static_cast<int32_t>(i));
    // Params is optional, yet every catalogue entry must carry a list, even the one-row custom
    // entry.
    ASSERT_TRUE(t.Params.has_value());
    EXPECT_EQ(t.Params->size(), want.params);
  }
}

// Sync and refresh match a device's parameters to the template by pkey, so each key may appear
// only once per template. The message names the template and the repeated key.
TEST(CatalogueTest, PkeysAreUniqueWithinEachTemplate) {
  for (const Template& t : Library()) {
    std::set<std::string> seen;
    for (const Parameter& p : *t.Params) EXPECT_TRUE(seen.insert(p.PKey).second) << t.ID << " " << p.PKey;
  }
}

// Every catalogue position from 0 to 22 is in exactly one of the two tables: exact holds 18 and
// facts the other 5.
TEST(CatalogueTest, DescriptionsShownOnTheLibraryScreen) {
  // Positions with an exact text.
  const std::pair<size_t, const char*> exact[] = {
      {0, "Modbus RTU конвертер для кондиционеров Gree. Питание, режим, целевая/текущая температура, скорость "
          "вентилятора, ламели."},
      {1, "Modbus RTU конвертер кондиционера. Дополнительно: звуковая индикация и самоочистка."},
      {2, "Настенный/канальный датчик RS-485 Modbus RTU. Рег. 0 — влажность, рег. 1 — температура (×0.1). Только "
          "чтение."},
      {3, "Modbus RTU модуль (FC04). Рег. 0 — температура ×0.1°C (DS18B20/NTC/AHT20), рег. 1 — влажность ×0.1% "
          "(только AHT20)."},
      {4, "Одноканальное реле: чтение/запись Coil."},
      {6, "Один регистр температуры (Input, int16, ×0.1, °C)."},
      {7, "6 реле + 6 дискретных входов (с кнопочным управлением). Карта регистров — общая для серии WB-MR6x "
          "v.2/v.3 по wiki Wirenboard."},
      {8, "6 реле + 6 дискретных входов. По wiki Wirenboard карта регистров совпадает с WB-MR6C v.2 — отличается "
          "только аппаратное исполнение."},
      {9, "ModbusRTU GTC v5. Питание, целевая t°, скорости притока/вытяжки, температуры каналов, фильтр, ошибки. "
          "Лишние регистры можно отключить переключателем у параметра — они не опрашиваются и не идут в MQTT."},
      {10, "4 канала: вкл/выкл (Coil 0..3) и яркость 0..100% (Holding 2000..2003). Входы и температура платы — "
           "отключаемые."},
      {11, "3 канала: вкл/выкл (Coil 0..2) и яркость 0..100% (Holding 0..2). 6 входов — отключаемые."},
      {12, "3 шины DALI: статус линии и питания (мониторинг). Управление лампами — через отправку кадров DALI "
           "(расширенные регистры, по умолчанию выключены)."},
      {13, "4 канала 0-10В. Уровень 0..100% (Holding 16..19). Прямое напряжение в мВ (Holding 0..3) — отключаемое."},
      {14, "4 канала 4-20мА. Уровень 0..100% (Holding 16..19, ×0.1). Прямой ток в мкА (Holding 0..3) — "
           "отключаемый."},
      {16, "Температура, влажность, CO₂, VOC, шум, освещённость, движение + зуммер и светодиоды. Лишние регистры "
           "можно отключить переключателем у параметра."},
      {18, "2 входа 1-Wire (DS18B20). Вход 1 — input рег.7, вход 2 — input рег.8 (s16, ×0.0625 °C)."},
      {19, "Modbus RTU 19200/8N1. Coil 0 — питание; holding 0-3 — уставка/режим/вентилятор/блокировка; input 0-2 — "
           "темп. в помещении, код ошибки, кол-во блоков."},
      {22, "Пустое устройство — добавьте параметры вручную."},
  };
  // Free wording elsewhere, but these facts must be in it.
  const std::pair<size_t, std::vector<const char*>> facts[] = {
      {5, {"0x0001", "0x0010", "0x0100", "0x0200", "0x0300", "0x0400", "0x0500", "0x06XX", "0x0700", "0x0800"}},
      {15, {"0x7FFF", "0xFF", "0x7F", "MSB/LSB", "03", "16"}},
      {17, {"ESP32", "DS18B20", "AM2320", "float32", "04", "02", "CO₂"}},
      {20, {"JL205", "502", "«TCP (Modbus TCP, напрямую к устройству)»"}},
      {21, {"JL205", "«TCP (RTU over TCP, через шлюз)»"}},
  };
  std::vector<Template> catalogue = Library();
  // Each exact text is compared whole, so any edit to these descriptions needs the same edit here.
  for (const auto& [pos, text] : exact) EXPECT_EQ(catalogue[pos].Description, text) << pos;
  // A fact passes if it occurs anywhere in the description as a substring, so the wording around
  // it may change freely.
  for (const auto& [pos, words] : facts) {
    for (const char* word : words) {
      EXPECT_NE(catalogue[pos].Description.find(word), std::string::npos) << pos << " lacks " << word;
    }
  }
}

// Builders are called per template, so no two templates share one option list in memory
// and editing one copy can never change another.
TEST(CatalogueTest, SharedMapsAreIndependentCopies) {
  std::vector<Template> catalogue = Library();
  // Positions 7 and 8 are the two WB-MR6 relay modules, built by the same function. The first
  // option of each one's first parameter starts out as "Выключено".
  catalogue[7].Params->at(0).Enum->at(0).T = "changed";
  // If both templates shared one option list, the edit above would show up here as "changed".
  EXPECT_EQ(catalogue[8].Params->at(0).Enum->at(0).T, "Выключено");
}

}  // namespace
}  // namespace velmora::library
