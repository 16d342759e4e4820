// The catalogue: constant headers in their fixed order, each paired with its parameter list.
// Raising a template's revision makes every installation replace its library copy at the next
// start and append the new parameters to devices made from it; without a bump a changed entry
// never reaches an existing library file.
#include "library/library.h"

#include "library/maps.h"

namespace velmora::library {

namespace {

using detail::Row;

// Filled positionally by the brace lists below, so inserting a field here shifts the meaning of
// every entry's values.
struct Header {
  const char* id;
  const char* vendor;
  const char* model;
  const char* name;
  const char* description;
  const char* type;
  const char* icon;
  int32_t pollSeconds;
  int32_t builtinRev;
};

// sortIdx is the entry's position before it is appended, so the first entry gets 0. The call order
// in Library() therefore fixes every template's sort key.
void add(std::vector<Template>& out, const Header& h, std::vector<Parameter> params) {
  Template t;
  t.ID = h.id;
  t.Vendor = h.vendor;
  t.Model = h.model;
  t.Name = h.name;
  t.Description = h.description;
  t.Type = h.type;
  t.Icon = h.icon;
  t.PollSeconds = h.pollSeconds;
  t.BuiltinRev = h.builtinRev;
  t.sortIdx = static_cast<int32_t>(out.size());
  t.Params = std::move(params);
  out.push_back(std::move(t));
}

// Vendor for generic and unbranded entries; the catalogue test expects this dash.
constexpr const char* kNoVendor = "—";

// Both ONOKOM entries come from one builder with different arguments. The catalogue test expects
// 22 parameters for GR and 24 for HR.
void airConditioners(std::vector<Template>& out) {
  add(out,
      {"onokom-gr-1-mb-b", "ONOKOM", "GR-1-MB-B", "Кондиционер — ONOKOM GR-1-MB-B",
       "Modbus RTU конвертер для кондиционеров Gree. Питание, режим, целевая/текущая температура, скорость "
       "вентилятора, ламели.",
       "ac", "ac", 5, 1},
      detail::onokomACParams(0, 0));
  add(out,
      {"onokom-hr-1-mb-b", "ONOKOM", "HR-1-MB-B", "Кондиционер — ONOKOM HR-1-MB-B",
       "Modbus RTU конвертер кондиционера. Дополнительно: звуковая индикация и самоочистка.", "ac", "ac", 5, 0},
      detail::onokomACParams(5, 10));
}

// Small single-purpose devices; their short maps are written inline with Row rather than by a
// builder.
void smallDevices(std::vector<Template>& out) {
  // A raw register value is multiplied by the scale, so a humidity of 523 reads as 52.3 %.
  add(out,
      {"relsib-dvt-05-rs", "РЭЛСИБ", "ДВТ-05.RS.З", "Датчик влажности и температуры — РЭЛСИБ ДВТ-05.RS.З",
       "Настенный/канальный датчик RS-485 Modbus RTU. Рег. 0 — влажность, рег. 1 — температура (×0.1). Только "
       "чтение.",
       "th_sensor", "humidity", 30, 0},
      {
          Row("humidity", "Влажность", "holding", 0, "uint16", "r", "value").scale(0.1).unit("%"),
          Row("temperature", "Температура", "holding", 1, "int16", "r", "value").scale(0.1).unit("°C"),
      });
  // This entry uses input registers, unlike the holding registers of the entry above. Both expose
  // temperature and humidity, but at swapped register numbers.
  add(out,
      {"ds18b20-modbus", kNoVendor, "DS18B20/AHT20 RS485", "Датчик температуры/влажности — DS18B20/AHT20 Modbus",
       "Modbus RTU модуль (FC04). Рег. 0 — температура ×0.1°C (DS18B20/NTC/AHT20), рег. 1 — влажность ×0.1% "
       "(только AHT20).",
       "th_sensor", "thermometer", 15, 0},
      {
          Row("temperature", "Температура", "input", 0, "int16", "r", "value").scale(0.1).unit("°C"),
          Row("humidity", "Влажность (AHT20)", "input", 1, "uint16", "r", "value").scale(0.1).unit("%"),
      });
  // A single coil with the shared on/off option list, shown as a toggle.
  add(out,
      {"generic-relay", kNoVendor, "Реле (1 канал)", "Универсальное реле (1 канал)",
       "Одноканальное реле: чтение/запись Coil.", "relay", "relay", 5, 0},
      {Row("state", "Состояние", "coil", 0, "uint16", "rw", "toggle").options(detail::onOffEnum())});
  // Its parameters come from a builder. The description lists the command codes and addresses,
  // which the catalogue test requires as substrings.
  add(out,
      {"relay-16ch-rs485", kNoVendor, "16-канальное реле RS-485", "16-канальное реле Modbus RTU",
       "16-канальный модуль реле RS-485. Состояние каналов читается функцией 03 по адресам 0x0001–0x0010 "
       "(0 — закрыт, 1 — открыт). Запись — функцией 06 кодами команд: 0x0100 — открыть, 0x0200 — закрыть, "
       "0x0300 — переключить, 0x0400 — с фиксацией, 0x0500 — кратковременно (1 с), 0x06XX — с задержкой XX "
       "секунд. Общие команды пишутся по адресу 0x0000: 0x0700 — открыть все, 0x0800 — закрыть все. Подробнее — "
       "в отдельном описании протокола модуля.",
       "relay", "relay", 2, 1},
      detail::relay16ChannelParams());
  add(out,
      {"generic-temp", kNoVendor, "Датчик температуры", "Универсальный датчик температуры",
       "Один регистр температуры (Input, int16, ×0.1, °C).", "temp_sensor", "thermometer", 15, 0},
      {Row("temperature", "Температура", "input", 0, "int16", "r", "value").scale(0.1).unit("°C")});
}

void wirenBoardActuators(std::vector<Template>& out) {
  // Both relay modules call the same builder separately, so each template gets its own copy of the
  // map. The catalogue test edits one copy and checks that the other is unchanged.
  add(out,
      {"wb-mr6c-v2", "Wiren Board", "WB-MR6C v.2", "Модуль реле WB-MR6C v.2",
       "6 реле + 6 дискретных входов (с кнопочным управлением). Карта регистров — общая для серии WB-MR6x "
       "v.2/v.3 по wiki Wirenboard.",
       "relay", "relay", 2, 1},
      detail::wbMR6CParams());
  add(out,
      {"wb-mr6cu-v2", "Wiren Board", "WB-MR6CU v.2", "Модуль реле WB-MR6CU v.2",
       "6 реле + 6 дискретных входов. По wiki Wirenboard карта регистров совпадает с WB-MR6C v.2 — отличается "
       "только аппаратное исполнение.",
       "relay", "relay", 2, 1},
      detail::wbMR6CParams());
}

void gtc(std::vector<Template>& out) {
  add(out,
      {"gtc-pvu", "GTC", "Приточно-вытяжная установка (GTC)", "Приточно-вытяжная установка — контроллер GTC",
       "ModbusRTU GTC v5. Питание, целевая t°, скорости притока/вытяжки, температуры каналов, фильтр, ошибки. "
       "Лишние регистры можно отключить переключателем у параметра — они не опрашиваются и не идут в MQTT.",
       "ventilation", "fan", 5, 0},
      detail::gtcParams());
}

// Each dimmer's map comes from its own builder. The descriptions quote the coil and holding
// ranges, and the test compares them exactly.
void wirenBoardDimmers(std::vector<Template>& out) {
  add(out,
      {"wb-led", "Wiren Board", "WB-LED", "Светодиодный контроллер WB-LED",
       "4 канала: вкл/выкл (Coil 0..3) и яркость 0..100% (Holding 2000..2003). Входы и температура платы — "
       "отключаемые.",
       "dimmer", "light", 3, 0},
      detail::wbLEDParams());
  add(out,
      {"wb-mdm3", "Wiren Board", "WB-MDM3", "Диммер 3-канальный WB-MDM3",
       "3 канала: вкл/выкл (Coil 0..2) и яркость 0..100% (Holding 0..2). 6 входов — отключаемые.", "dimmer",
       "dimmer", 3, 0},
      detail::wbMDM3Params());
  add(out,
      {"wb-dali3", "Wiren Board", "WB-DALI3", "Шлюз DALI WB-DALI3",
       "3 шины DALI: статус линии и питания (мониторинг). Управление лампами — через отправку кадров DALI "
       "(расширенные регистры, по умолчанию выключены).",
       "generic", "light", 5, 0},
      detail::wbDALI3Params());
  add(out,
      {"wb-mao4", "Wiren Board", "WB-MAO4", "Аналоговый выход WB-MAO4 (0-10В)",
       "4 канала 0-10В. Уровень 0..100% (Holding 16..19). Прямое напряжение в мВ (Holding 0..3) — отключаемое.",
       "dimmer", "dimmer", 3, 0},
      detail::wbMAO4Params());
  add(out,
      {"wb-mao4-20ma", "Wiren Board", "WB-MAO4-20mA", "Аналоговый выход WB-MAO4-20mA (4-20мА)",
       "4 канала 4-20мА. Уровень 0..100% (Holding 16..19, ×0.1). Прямой ток в мкА (Holding 0..3) — отключаемый.",
       "dimmer", "dimmer", 3, 0},
      detail::wbMAO420Params());
}

void boiler(std::vector<Template>& out) {
  // At revision 5, the highest in the catalogue. Its description names the marker values 0x7FFF,
  // 0xFF and 0x7F, which the catalogue test requires.
  add(out,
      {"ecto-boiler-v2", "ectoControl", "Адаптер котла v2 (жёлтая плата, OpenTherm/eBus/Navien)",
       "Управление котлом — адаптер ectoControl v2",
       "Адаптер котла ectoControl второй версии (жёлтая плата), RS-485 Modbus. Карта составлена по таблице "
       "регистров производителя адаптера: столбцы MSB/LSB в ней показывают, в каком байте регистра лежит "
       "значение. Чтение — функцией 03, запись — функцией 16. Значения с маркерами 0x7FFF (16 бит), 0xFF "
       "(беззнаковый байт) и 0x7F (знаковый байт) не публикуются: адаптер ещё не получил данных от котла или "
       "регистр не поддерживается. Полная карта регистров — в отдельном описании.",
       "generic", "fire", 5, 5},
      detail::ectoBoilerV2Params());
}

void sensors(std::vector<Template>& out) {
  // WB-MSW v.4 and the QRV sensor take their maps from builders; the WB-M1W2 map is built inline
  // from the two helpers below.
  add(out,
      {"wb-msw-v4", "Wiren Board", "WB-MSW v.4", "Мультидатчик Wiren Board WB-MSW v.4",
       "Температура, влажность, CO₂, VOC, шум, освещённость, движение + зуммер и светодиоды. Лишние регистры "
       "можно отключить переключателем у параметра.",
       "sensor", "gauge", 10, 0},
      detail::wbMSWParams());
  add(out,
      {"qrv-wall-sensor-v1", "QRV-Device", "Wall Sensor v1", "QRV-Device Wall Sensor v1",
       "Собственный настенный мультидатчик на ESP32: температура DS18B20 и AM2320, влажность AM2320 (float32, "
       "2 регистра, функция 04), освещённость, CO₂ (UART и PWM), два датчика движения (функция 02) и "
       "эко-режим (Coil). Дублирующие и диагностические регистры по умолчанию выключены.",
       "sensor", "gauge", 10, 1},
      detail::qrvWallSensorParams());
  // One 1-Wire temperature: a signed 16-bit input register times 0.0625. A raw 400 reads 25 °C and
  // a raw -160 reads -10 °C.
  auto temp = [](const char* pkey, const char* name, int32_t address) {
    return Row(pkey, name, "input", address, "int16", "r", "value").scale(0.0625).unit("°C");
  };
  // A read-only presence flag on a discrete input, shown as a toggle with the no/yes options.
  auto present = [](const char* pkey, const char* name, int32_t address) {
    return Row(pkey, name, "discrete", address, "uint16", "r", "toggle").options(detail::noYesEnum());
  };
  // 0.0625 °C is 1/16 degree, the resolution of a DS18B20 reading.
  add(out,
      {"wb-m1w2", "Wiren Board", "WB-M1W2", "Преобразователь 1-Wire — WB-M1W2",
       "2 входа 1-Wire (DS18B20). Вход 1 — input рег.7, вход 2 — input рег.8 (s16, ×0.0625 °C).", "th_sensor",
       "thermometer", 5, 1},
      {
          temp("temp1", "Температура (вход 1)", 7),
          temp("temp2", "Температура (вход 2)", 8),
          temp("temp1_last", "Последнее валидное (вход 1)", 20),
          temp("temp2_last", "Последнее валидное (вход 2)", 21),
          present("sensor1", "Датчик 1 подключён", 16),
          present("sensor2", "Датчик 2 подключён", 17),
      });
}

void haier(std::vector<Template>& out) {
  add(out,
      {"haier-ycj-a002", "Haier", "YCJ-A002", "Адаптер кондиционера Haier YCJ-A002",
       "Modbus RTU 19200/8N1. Coil 0 — питание; holding 0-3 — уставка/режим/вентилятор/блокировка; input 0-2 — "
       "темп. в помещении, код ошибки, кол-во блоков.",
       "ac", "ac", 5, 1},
      detail::haierYCJParams());
}

// One map for both: only the connection to the unit differs, so a device can change its
// gateway kind without touching its parameters.
void breezart(std::vector<Template>& out) {
  add(out,
      {"breezart-2000-humi-aqua-tcp", "Breezart", "2000 Humi Aqua P-NV-NF (Modbus TCP)",
       "Breezart 2000 Humi Aqua P-NV-NF (MODBUS TCP)",
       "Вентиляционная установка Breezart на контроллере JetLogic JL205, доступ по локальной сети по IP-адресу и "
       "порту (по умолчанию 502) настенного пульта. Протокол — обычный Modbus TCP, не путать с RTU over TCP. "
       "Создайте шлюз с типом подключения «TCP (Modbus TCP, напрямую к устройству)», укажите адрес пульта и "
       "порт 502. Карта регистров — по руководству пользователя Modbus для JL205.",
       "ventilation", "fan", 5, 1},
      detail::breezartJL205Params());
  // Only the header differs from the entry above. The builder is called again, so the two lists
  // are separate copies.
  add(out,
      {"breezart-2000-humi-aqua-rtu-over-tcp", "Breezart", "2000 Humi Aqua P-NV-NF (RTU over TCP)",
       "Breezart 2000 Humi Aqua P-NV-NF (Modbus RTU over TCP/IP)",
       "Та же установка Breezart (контроллер JetLogic JL205), подключённая через преобразователь RS-485 в "
       "Ethernet. Протокол — кадры RTU поверх TCP. Создайте шлюз с типом подключения «TCP (RTU over TCP, через "
       "шлюз)» и укажите адрес и порт преобразователя. Карта регистров та же, что у варианта Modbus TCP.",
       "ventilation", "fan", 5, 1},
      detail::breezartJL205Params());
}

}  // namespace

// Builds a new vector on each call, appending group by group. The 23 reserved slots match the
// number of add calls, and moving or adding a group shifts every later sortIdx.
std::vector<Template> Library() {
  std::vector<Template> out;
  out.reserve(23);
  airConditioners(out);
  smallDevices(out);
  wirenBoardActuators(out);
  gtc(out);
  wirenBoardDimmers(out);
  boiler(out);
  sensors(out);
  haier(out);
  breezart(out);
  // The empty custom entry is appended last, so its sortIdx is 22. Its single read-only holding
  // register 0 gives the user a starting row.
  add(out,
      {"custom", kNoVendor, "Своё устройство", "Кастомное устройство (с нуля)",
       "Пустое устройство — добавьте параметры вручную.", "generic", "chip", 5, 0},
      {Row("value", "Значение", "holding", 0, "uint16", "r", "value")});
  return out;
}

}  // namespace velmora::library
