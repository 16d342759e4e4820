// Every built-in template's parameter list against its published register map, row by row:
// this is the map users wire their equipment by.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "library/catalogue_testutil.h"
#include "library/library.h"

namespace velmora::library {
namespace {

using testing::ExpectSameParams;
using testing::ParseRows;

// Each row reads pkey|name|register type|address|data type|scale|unit|access|widget|extras. The
// builder calls in maps_sensors.cpp line up column for column: "input|4|int16|0.01|°C|r|value" is
// Row(..., "input", 4, "int16", "r", "value").scale(0.01).unit("°C"). An empty scale or unit cell
// has no matching call. Extras mirror further calls: opts= is a named list or value:text pairs
// split by ';', range=lo..hi/step, q=n is quantity(n), and off, once and won/woff are the write
// codes. Here set_temp's range is in degrees while the word holds hundredths, so 23.5 °C is the
// word 2350.
constexpr const char* kOnokomHR = R"(
power|Питание|coil|1|uint16|||rw|toggle|opts=onoff
backlight|Подсветка экрана|coil|2|uint16|||rw|toggle|opts=onoff
quiet|Режим Тихий|coil|4|uint16|||rw|toggle|opts=onoff
beep|Звуковая индикация|coil|5|uint16|||rw|toggle|opts=onoff
eco|Режим Эко|coil|6|uint16|||rw|toggle|opts=onoff
turbo|Режим Турбо|coil|7|uint16|||rw|toggle|opts=onoff
sleep|Режим Сна|coil|8|uint16|||rw|toggle|opts=onoff
ionize|Ионизация|coil|9|uint16|||rw|toggle|opts=onoff
self_clean|Самоочистка|coil|10|uint16|||rw|toggle|opts=onoff
connected|Кондиционер на связи|coil|20|uint16|||r|toggle|opts=noyes
mode|Режим работы|holding|1|uint16|||rw|select|opts=1:Нагрев;2:Охлаждение;3:Авто;4:Осушение;5:Вентиляция
state_mode|Состояние и режим|holding|2|uint16|||rw|select|opts=0:Выключен;1:Нагрев;2:Охлаждение;3:Авто;4:Осушение;5:Вентиляция
room_temp|Температура в помещении|holding|3|int16|0.01|°C|r|value|
outdoor_temp|Температура на улице|holding|4|int16|0.01|°C|r|value|
set_temp|Целевая температура|holding|5|int16|0.01|°C|rw|slider|range=16..30/1
cur_mode|Текущий режим|holding|6|uint16|||r|select|opts=0:Простаивает;1:Нагрев;2:Охлаждение
fan|Скорость вентилятора|holding|7|uint16|||rw|select|opts=0:Авто;1:1-я;2:2-я;3:3-я
fan_ext|Скорость вент. (расш.)|holding|8|uint16|||rw|select|opts=0:Авто;1:Тихий;2:1-я;3:2-я;4:3-я;5:Турбо
louver_h|Горизонтальные ламели|holding|9|uint16|||rw|select|opts=0:Стоп;1:Качание;2:Полож. 1;3:Полож. 2;4:Полож. 3;5:Полож. 4;6:Полож. 5
louver_v|Вертикальные ламели|holding|10|uint16|||rw|select|opts=0:Стоп;1:Качание;2:Полож. 1;3:Полож. 2;4:Полож. 3;5:Полож. 4;6:Полож. 5
airflow|Направление потока|holding|11|uint16|||rw|select|opts=0:Стоп;1:Гор.+верт.;2:Горизонт.;3:Вертик.
temp_correction|Коррекция температуры|holding|20|int16|0.01|°C|rw|value|
hw_version|Аппаратная версия|holding|200|string|||r|value|q=20 once
fw_version|Версия прошивки|holding|250|string|||r|value|q=16 once
)";

// Both readings are in tenths: humidity is unsigned at holding 0 and temperature is signed at
// holding 1. A temperature word of 215 reads 21.5 °C.
constexpr const char* kRelsib = R"(
humidity|Влажность|holding|0|uint16|0.1|%|r|value|
temperature|Температура|holding|1|int16|0.1|°C|r|value|
)";

// The quantities match kRelsib but sit in input registers, with temperature first. Copying one
// list onto the other would swap the two readings.
constexpr const char* kDS18B20 = R"(
temperature|Температура|input|0|int16|0.1|°C|r|value|
humidity|Влажность (AHT20)|input|1|uint16|0.1|%|r|value|
)";

// A single row with no surrounding newlines, unlike the raw-string maps.
constexpr const char* kGenericRelay = "state|Состояние|coil|0|uint16|||rw|toggle|opts=onoff";

// Channel n lives at holding n, and won/woff match kRelayOpen and kRelayClose in maps_sensors.cpp.
// all_relays sits at holding 0 and starts off. Its option values 1792 and 2048 are 0x0700 and
// 0x0800 written in decimal, the codes SixteenChannelRelayWritesCommandCodes expects.
constexpr const char* kRelay16 = R"(
ch1|Канал 1|holding|1|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch2|Канал 2|holding|2|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch3|Канал 3|holding|3|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch4|Канал 4|holding|4|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch5|Канал 5|holding|5|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch6|Канал 6|holding|6|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch7|Канал 7|holding|7|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch8|Канал 8|holding|8|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch9|Канал 9|holding|9|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch10|Канал 10|holding|10|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch11|Канал 11|holding|11|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch12|Канал 12|holding|12|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch13|Канал 13|holding|13|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch14|Канал 14|holding|14|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch15|Канал 15|holding|15|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
ch16|Канал 16|holding|16|uint16|||rw|toggle|won=0x0100 woff=0x0200 opts=onoff
all_relays|Все каналы (глобальная команда)|holding|0|uint16|||rw|select|off opts=1792:Открыть все;2048:Закрыть все
)";

// The same row as the temperature row of kDS18B20.
constexpr const char* kGenericTemp = "temperature|Температура|input|0|int16|0.1|°C|r|value|";

// Serves both wb-mr6c-v2 and wb-mr6cu-v2. Relays are coils 0–5 and inputs are discrete 0–5. The
// counters sit at input 32–37, the input modes at holding 9–14 and the debounce times, in ms, at
// holding 20–25. Only the twelve relay and input rows lack off, which gives the 12 expected below.
constexpr const char* kMR6C = R"(
relay1|Реле K1|coil|0|uint16|||rw|toggle|opts=onoff
relay2|Реле K2|coil|1|uint16|||rw|toggle|opts=onoff
relay3|Реле K3|coil|2|uint16|||rw|toggle|opts=onoff
relay4|Реле K4|coil|3|uint16|||rw|toggle|opts=onoff
relay5|Реле K5|coil|4|uint16|||rw|toggle|opts=onoff
relay6|Реле K6|coil|5|uint16|||rw|toggle|opts=onoff
input1|Вход 1|discrete|0|uint16|||r|toggle|opts=openclosed
input2|Вход 2|discrete|1|uint16|||r|toggle|opts=openclosed
input3|Вход 3|discrete|2|uint16|||r|toggle|opts=openclosed
input4|Вход 4|discrete|3|uint16|||r|toggle|opts=openclosed
input5|Вход 5|discrete|4|uint16|||r|toggle|opts=openclosed
input6|Вход 6|discrete|5|uint16|||r|toggle|opts=openclosed
cnt_input1|Счётчик входа 1|input|32|uint16|||r|value|off
cnt_input2|Счётчик входа 2|input|33|uint16|||r|value|off
cnt_input3|Счётчик входа 3|input|34|uint16|||r|value|off
cnt_input4|Счётчик входа 4|input|35|uint16|||r|value|off
cnt_input5|Счётчик входа 5|input|36|uint16|||r|value|off
cnt_input6|Счётчик входа 6|input|37|uint16|||r|value|off
mode_input1|Режим входа 1|holding|9|uint16|||rw|value|off
mode_input2|Режим входа 2|holding|10|uint16|||rw|value|off
mode_input3|Режим входа 3|holding|11|uint16|||rw|value|off
mode_input4|Режим входа 4|holding|12|uint16|||rw|value|off
mode_input5|Режим входа 5|holding|13|uint16|||rw|value|off
mode_input6|Режим входа 6|holding|14|uint16|||rw|value|off
debounce1|Антидребезг входа 1|holding|20|uint16||мс|rw|value|off
debounce2|Антидребезг входа 2|holding|21|uint16||мс|rw|value|off
debounce3|Антидребезг входа 3|holding|22|uint16||мс|rw|value|off
debounce4|Антидребезг входа 4|holding|23|uint16||мс|rw|value|off
debounce5|Антидребезг входа 5|holding|24|uint16||мс|rw|value|off
debounce6|Антидребезг входа 6|holding|25|uint16||мс|rw|value|off
)";

// The list has 21 rows; the 9 without off are the count DiagnosticRowsStartSwitchedOff expects.
// set_temp is unsigned tenths with a 0.5-degree step, so 22.5 °C is the word 225. The power switch
// is a holding word, not a coil.
constexpr const char* kGTC = R"(
power|Питание установки|holding|3|uint16|||rw|toggle|opts=onoff
set_temp|Целевая температура|holding|32|uint16|0.1|°C|rw|slider|range=15..30/0.5
fan_supply|Скорость притока|holding|33|uint16|||rw|slider|range=1..10/1
fan_exhaust|Скорость вытяжки|holding|34|uint16|||rw|slider|range=1..10/1
hum_target|Уставка влажности|holding|36|uint16|0.1|%|rw|slider|off range=20..95/1
co2_target|Содержание CO₂|holding|37|uint16||ppm|r|value|off
t_channel|Температура в канале|input|8|int16|0.1|°C|r|value|
t_channel_k|Темп. в канале (коррект.)|input|10|int16|0.1|°C|r|value|off
t_return|Температура обратной воды|input|9|int16|0.1|°C|r|value|off
t_outdoor|Температура наружного воздуха|input|12|int16|0.1|°C|r|value|
t_outdoor_k|Наружная темп. (коррект.)|input|13|int16|0.1|°C|r|value|off
filter1|Загрязнённость фильтра|input|15|int16|0.1|%|r|value|
error_code|Код ошибки 0|input|5|uint16|||r|value|
error_code1|Код ошибки 1|input|6|uint16|||r|value|off
state0|Состояние, слово 0|input|3|uint16|||r|value|
state1|Состояние, слово 1|input|4|uint16|||r|value|off
last_time|Время до конца операции|input|7|uint16||с|r|value|off
dinputs|Дискретные входы|input|16|uint16|||r|value|off
doutputs|Дискретные выходы|input|17|uint16|||r|value|off
pid|Значение ПИД-регулятора|input|19|uint16|||r|value|off
fw_vers|Версия прошивки|input|1|uint16|||r|value|off once
)";

// Each channel pairs a switch coil (0–3) with a brightness word at holding 2000–2003. The inputs
// and the board temperature start off, and board_temp is read in whole degrees with no scale.
constexpr const char* kWBLED = R"(
ch1_state|Канал 1 — вкл|coil|0|uint16|||rw|toggle|opts=onoff
ch1_bri|Канал 1 — яркость|holding|2000|uint16||%|rw|slider|range=0..100/1
ch2_state|Канал 2 — вкл|coil|1|uint16|||rw|toggle|opts=onoff
ch2_bri|Канал 2 — яркость|holding|2001|uint16||%|rw|slider|range=0..100/1
ch3_state|Канал 3 — вкл|coil|2|uint16|||rw|toggle|opts=onoff
ch3_bri|Канал 3 — яркость|holding|2002|uint16||%|rw|slider|range=0..100/1
ch4_state|Канал 4 — вкл|coil|3|uint16|||rw|toggle|opts=onoff
ch4_bri|Канал 4 — яркость|holding|2003|uint16||%|rw|slider|range=0..100/1
input1|Вход 1|discrete|0|uint16|||r|toggle|off opts=openclosed
input2|Вход 2|discrete|1|uint16|||r|toggle|off opts=openclosed
input3|Вход 3|discrete|2|uint16|||r|toggle|off opts=openclosed
input4|Вход 4|discrete|3|uint16|||r|toggle|off opts=openclosed
board_temp|Температура платы|input|400|int16||°C|r|value|off
)";

// Three channels whose brightness words start at holding 0 rather than 2000, plus six inputs that
// start off.
constexpr const char* kMDM3 = R"(
ch1_state|Канал 1 — вкл|coil|0|uint16|||rw|toggle|opts=onoff
ch1_bri|Канал 1 — яркость|holding|0|uint16||%|rw|slider|range=0..100/1
ch2_state|Канал 2 — вкл|coil|1|uint16|||rw|toggle|opts=onoff
ch2_bri|Канал 2 — яркость|holding|1|uint16||%|rw|slider|range=0..100/1
ch3_state|Канал 3 — вкл|coil|2|uint16|||rw|toggle|opts=onoff
ch3_bri|Канал 3 — яркость|holding|2|uint16||%|rw|slider|range=0..100/1
input1|Вход 1|discrete|0|uint16|||r|toggle|off opts=openclosed
input2|Вход 2|discrete|1|uint16|||r|toggle|off opts=openclosed
input3|Вход 3|discrete|2|uint16|||r|toggle|off opts=openclosed
input4|Вход 4|discrete|3|uint16|||r|toggle|off opts=openclosed
input5|Вход 5|discrete|4|uint16|||r|toggle|off opts=openclosed
input6|Вход 6|discrete|5|uint16|||r|toggle|off opts=openclosed
)";

// Bus n has its RX bit at discrete 999+n and its power bit at 1019+n. Each frame is a two-word
// uint32 at 1800, 1802 or 1804, so the three abut without overlap. little puts the low half first:
// 66051 is 0x00010203 and is sent as 0x0203, 0x0001.
constexpr const char* kDALI3 = R"(
bus1_rx|Шина 1 — линия RX|discrete|1000|uint16|||r|toggle|opts=nopresent
bus1_power|Шина 1 — питание DALI|discrete|1020|uint16|||r|toggle|opts=nopresent
bus2_rx|Шина 2 — линия RX|discrete|1001|uint16|||r|toggle|opts=nopresent
bus2_power|Шина 2 — питание DALI|discrete|1021|uint16|||r|toggle|opts=nopresent
bus3_rx|Шина 3 — линия RX|discrete|1002|uint16|||r|toggle|opts=nopresent
bus3_power|Шина 3 — питание DALI|discrete|1022|uint16|||r|toggle|opts=nopresent
bus1_frame|Шина 1 — отправка кадра DALI|holding|1800|uint32|||rw|number|q=2 little off
bus2_frame|Шина 2 — отправка кадра DALI|holding|1802|uint32|||rw|number|q=2 little off
bus3_frame|Шина 3 — отправка кадра DALI|holding|1804|uint32|||rw|number|q=2 little off
)";

// Levels are whole percent at holding 16–19. The raw millivolt outputs sit at holding 0–3, start
// off and step by 100 mV.
constexpr const char* kMAO4 = R"(
ch1_level|Канал 1 — уровень|holding|16|uint16||%|rw|slider|range=0..100/1
ch2_level|Канал 2 — уровень|holding|17|uint16||%|rw|slider|range=0..100/1
ch3_level|Канал 3 — уровень|holding|18|uint16||%|rw|slider|range=0..100/1
ch4_level|Канал 4 — уровень|holding|19|uint16||%|rw|slider|range=0..100/1
ch1_mv|Канал 1 — напряжение|holding|0|uint16||мВ|rw|slider|off range=0..10000/100
ch2_mv|Канал 2 — напряжение|holding|1|uint16||мВ|rw|slider|off range=0..10000/100
ch3_mv|Канал 3 — напряжение|holding|2|uint16||мВ|rw|slider|off range=0..10000/100
ch4_mv|Канал 4 — напряжение|holding|3|uint16||мВ|rw|slider|off range=0..10000/100
)";

// Uses the same addresses as kMAO4, but the levels are tenths of a percent with a 0.5 step, so 505
// reads 50.5 %. The raw current rows go up to 20480 µA.
constexpr const char* kMAO420 = R"(
ch1_level|Канал 1 — уровень|holding|16|uint16|0.1|%|rw|slider|range=0..100/0.5
ch2_level|Канал 2 — уровень|holding|17|uint16|0.1|%|rw|slider|range=0..100/0.5
ch3_level|Канал 3 — уровень|holding|18|uint16|0.1|%|rw|slider|range=0..100/0.5
ch4_level|Канал 4 — уровень|holding|19|uint16|0.1|%|rw|slider|range=0..100/0.5
ch1_ua|Канал 1 — ток|holding|0|uint16||мкА|rw|slider|off range=0..20480/100
ch2_ua|Канал 2 — ток|holding|1|uint16||мкА|rw|slider|off range=0..20480/100
ch3_ua|Канал 3 — ток|holding|2|uint16||мкА|rw|slider|off range=0..20480/100
ch4_ua|Канал 4 — ток|holding|3|uint16||мкА|rw|slider|off range=0..20480/100
)";

// Several keys share one register through mask and shift. Holding 16 carries the adapter type in
// bits 8–10, the link flag in bit 11 and the reboot code in the low byte, and holding 29 carries
// three flags in bits 0–2. inv= is the word the device sends for no data: 0x7FFF on register 16
// makes all three keys read as no data. t_outdoor reads 0x00F6 as −10. Holding 48–57 are writable;
// for example mode 3 is written as the word 3. Of the 34 rows, 15 start enabled.
constexpr const char* kEctoBoiler = R"(
adapter_type|Тип адаптера|holding|16|uint16|||r|select|mask=0x0700 shift=8 inv=0x7FFF opts=0:OpenTherm;1:eBus;2:Navien
adapter_link|Связь с котлом|holding|16|uint16|||r|select|mask=0x0800 shift=11 inv=0x7FFF opts=0:Нет ответа;1:Есть ответ
adapter_reboot_code|Код последней перезагрузки адаптера|holding|16|uint16|||r|value|off mask=0x00FF inv=0x7FFF
hw_version|Аппаратная версия адаптера|holding|17|uint16|||r|value|off once mask=0xFF00 shift=8 inv=0xFF
sw_version|Программная версия адаптера|holding|17|uint16|||r|value|off once mask=0x00FF inv=0xFF
uptime|Время работы адаптера после перезагрузки|holding|18|uint32||с|r|value|q=2 off
set_heat_lo|Нижний предел уставки теплоносителя|holding|20|uint16||°C|r|value|off mask=0x00FF inv=0xFF
set_heat_hi|Верхний предел уставки теплоносителя|holding|21|uint16||°C|r|value|off mask=0x00FF inv=0xFF
set_dhw_lo|Нижний предел уставки ГВС|holding|22|uint16||°C|r|value|off mask=0x00FF inv=0xFF
set_dhw_hi|Верхний предел уставки ГВС|holding|23|uint16||°C|r|value|off mask=0x00FF inv=0xFF
t_heat|Текущая температура теплоносителя|holding|24|int16|0.1|°C|r|value|inv=0x7FFF
t_dhw|Текущая температура ГВС|holding|25|uint16|0.1|°C|r|value|inv=0x7FFF
pressure|Давление в контуре|holding|26|uint16|0.1|бар|r|value|mask=0x00FF inv=0xFF
flow_dhw|Расход ГВС|holding|27|uint16|0.1|л/мин|r|value|mask=0x00FF inv=0xFF
modulation|Модуляция горелки|holding|28|uint16||%|r|value|mask=0x00FF inv=0xFF
burner_on|Состояние горелки|holding|29|uint16|||r|select|mask=0x0001 inv=0x7FFF opts=disen
heat_on|Состояние контура отопления|holding|29|uint16|||r|select|mask=0x0002 shift=1 inv=0x7FFF opts=disen
dhw_on|Состояние ГВС|holding|29|uint16|||r|select|mask=0x0004 shift=2 inv=0x7FFF opts=disen
err_main|Код ошибки котла (основной)|holding|30|uint16|||r|value|inv=0x7FFF
err_extra|Код ошибки котла (дополнительный)|holding|31|uint16|||r|value|off inv=0x7FFF
t_outdoor|Температура уличного датчика котла|holding|32|int16||°C|r|value|mask=0x00FF inv=0x7F
manuf_code|Код производителя котла|holding|33|uint16|||r|value|off inv=0x7FFF
model_code|Код модели котла|holding|34|uint16|||r|value|off inv=0x7FFF
err_flags|Флаги ошибок (OpenTherm)|holding|35|int16|||r|value|off mask=0x00FF inv=0x7F
ext_conn|Тип внешних подключений|holding|48|uint16|||rw|select|off opts=0:Адаптер подключён к котлу;1:Котёл подключён к внешнему устройству
set_temp_heat|Уставка теплоносителя|holding|49|int16|0.1|°C|rw|slider|range=0..100/0.5
set_emergency|Уставка теплоносителя (аварийный режим)|holding|50|int16|0.1|°C|rw|slider|off range=0..100/0.5
set_heat_lo_w|Нижний предел уставки теплоносителя (запись)|holding|51|uint16||°C|rw|slider|off range=0..100/1
set_heat_hi_w|Верхний предел уставки теплоносителя (запись)|holding|52|uint16||°C|rw|slider|off range=0..100/1
set_dhw_lo_w|Нижний предел уставки ГВС (запись)|holding|53|uint16||°C|rw|slider|off range=0..100/1
set_dhw_hi_w|Верхний предел уставки ГВС (запись)|holding|54|uint16||°C|rw|slider|off range=0..100/1
set_temp_dhw|Уставка ГВС|holding|55|uint16||°C|rw|slider|range=0..100/1
max_modulation|Уставка максимальной модуляции горелки|holding|56|uint16||%|rw|slider|off range=0..100/1
mode|Режим работы (контуры отопления / ГВС / 2-й контур)|holding|57|uint16|||rw|select|opts=0:Выключено;1:Отопление;2:ГВС;3:Отопл. + ГВС;4:2-й контур;5:Отопл. + 2-й;6:ГВС + 2-й;7:Все три
)";

// Matches wbMSWParams. illuminance spans two input words with scale 0.01, so 0x0001, 0x86A0 is
// 100000 and reads 1000 лк. The row order does not follow the address order: sound at 3 comes
// after 11.
constexpr const char* kWBMSW = R"(
temperature|Температура|input|4|int16|0.01|°C|r|value|
humidity|Влажность|input|5|int16|0.01|%|r|value|
co2|CO₂|input|8|uint16||ppm|r|value|
air_quality|Качество воздуха (VOC)|input|11|uint16||ppb|r|value|
sound|Уровень шума|input|3|int16|0.01|дБ|r|value|
illuminance|Освещённость|input|9|uint32|0.01|лк|r|value|q=2
motion|Движение|input|283|uint16|||r|value|
dew_point|Точка росы|input|367|int16|0.01|°C|r|value|off
abs_humidity|Абсолютная влажность|input|366|uint16|0.01|г/м³|r|value|off
aqi|Индекс качества (AQI)|input|12|uint16|||r|value|off
buzzer|Зуммер|coil|0|uint16|||rw|toggle|opts=onoff
led_red|Красный светодиод|coil|10|uint16|||rw|toggle|off opts=onoff
led_green|Зелёный светодиод|coil|11|uint16|||rw|toggle|off opts=onoff
)";

// The three float32 readings take two words each at 0, 2 and 4, high half first; 0x41AC, 0x0000
// reads 21.5 °C. The motion bits are discrete 0–2, and eco_mode is coil 0.
constexpr const char* kQRVWall = R"(
temp_ds18b20|Температура DS18B20|input|0|float32||°C|r|value|q=2
temp_am2320|Температура AM2320|input|2|float32||°C|r|value|q=2
hum_am2320|Влажность AM2320|input|4|float32||%|r|value|q=2
ds18b20_status|Статус DS18B20|input|6|uint16|||r|value|off
analog_raw|Сырой ADC освещённости|input|7|uint16|||r|value|off
light|Освещённость|input|8|uint16||%|r|value|
co2|CO₂ (UART)|input|9|uint16||ppm|r|value|
co2_pwm|CO₂ (PWM)|input|10|uint16||ppm|r|value|off
co2_temp|Температура датчика CO₂|input|11|uint16||°C|r|value|off
version|Версия прошивки|input|12|uint16|||r|value|off once
motion1|Движение (датчик 1)|discrete|0|uint16|||r|toggle|opts=nopresent
motion2|Движение (датчик 2)|discrete|1|uint16|||r|toggle|opts=nopresent
motion_any|Движение (любой датчик)|discrete|2|uint16|||r|toggle|off opts=nopresent
eco_mode|Эко-режим|coil|0|uint16|||rw|toggle|opts=onoff
)";

// The scale 0.0625 is a sixteenth of a degree. 0x0191 is 401 and reads 25.0625 °C. 0xFF5E as int16
// is −162 and reads −10.125 °C. Registers 20–21 repeat the readings as the last valid values.
constexpr const char* kWBM1W2 = R"(
temp1|Температура (вход 1)|input|7|int16|0.0625|°C|r|value|
temp2|Температура (вход 2)|input|8|int16|0.0625|°C|r|value|
temp1_last|Последнее валидное (вход 1)|input|20|int16|0.0625|°C|r|value|
temp2_last|Последнее валидное (вход 2)|input|21|int16|0.0625|°C|r|value|
sensor1|Датчик 1 подключён|discrete|16|uint16|||r|toggle|opts=noyes
sensor2|Датчик 2 подключён|discrete|17|uint16|||r|toggle|opts=noyes
)";

// The setpoint is whole degrees at holding 0. Mode numbers differ from the Onokom lists: 1 is
// cooling here but heating there. lock offers only the values 1 and 4.
constexpr const char* kHaier = R"(
power|Питание|coil|0|uint16|||rw|toggle|opts=onoff
set_temp|Уставка температуры|holding|0|uint16||°C|rw|slider|range=16..30/1
mode|Режим работы|holding|1|uint16|||rw|select|opts=1:Охлаждение;2:Нагрев;3:Осушение;4:Вентиляция;5:Авто
fan|Скорость вентилятора|holding|2|uint16|||rw|select|opts=1:Низкая;2:Средняя;3:Высокая;4:Авто
lock|Блокировка блока|holding|3|uint16|||rw|select|opts=1:Не заблокирован;4:Заблокирован
room_temp|Температура в помещении|input|0|int16||°C|r|value|
error_code|Код ошибки|input|1|uint16|||r|value|
unit_count|Кол-во внутр. блоков|input|2|uint16|||r|value|
)";

// Shared by both Breezart IDs. on_off lists modes 0–5, and only cur_mode adds 255. The fan rows
// are hundredths, so 5000 is 50 %. The four 32-bit masks take two words each from input 19, 21, 11
// and 27. Holding 10 and input 10 are different register types, not a clash.
constexpr const char* kJL205 = R"(
on_off|Режим работы установки|holding|3|uint16|||rw|select|opts=0:Отключено;1:Рабочий режим;2:Дежурный режим 1;3:Дежурный режим 2;4:Дежурный режим 3;5:Дежурный режим 4
t_task|Задание температуры|holding|1|int16|0.1|°C|rw|slider|range=5..40/0.5
h_task|Задание влажности|holding|2|int16|0.1|%|rw|slider|range=0..100/1
f_task|Задание производительности вентилятора|holding|0|uint16|0.01|%|rw|slider|range=0..100/1
mode_h_c|Управление нагрев/охлаждение|holding|7|uint16|||rw|select|opts=0:Охлаждение (ЛЕТО);1:Нагрев (ЗИМА);2:Авто (переключение ЗИМА/ЛЕТО)
co2_task|Задание уровня CO₂|holding|9|uint16||ppm|rw|slider|off range=400..2000/50
voc_task|Задание уровня загрязнённости (VOC)|holding|10|uint16|0.1|%|rw|slider|off range=0..100/1
cur_mode|Текущий режим работы|input|10|uint16|||r|select|opts=0:Отключено;1:Рабочий режим;2:Дежурный режим 1;3:Дежурный режим 2;4:Дежурный режим 3;5:Дежурный режим 4;255:Отладочный режим
cur_t|Текущая температура|input|13|int16|0.1|°C|r|value|
cur_h|Текущая влажность|input|15|int16|0.1|%|r|value|
cur_f_in|Производительность притока|input|17|int16|0.01|%|r|value|
cur_f_out|Производительность вытяжки|input|24|int16|0.01|%|r|value|
errors|Аварии (битовая маска)|input|19|uint32|||r|value|q=2
warnings|Предупреждения (битовая маска)|input|21|uint32|||r|value|q=2
status|Статус установки (биты)|input|11|uint32|||r|value|q=2 off
status2|Доп. статус установки (биты)|input|27|uint32|||r|value|q=2 off
)";

// A single read-only holding word at address 0.
constexpr const char* kCustom = "value|Значение|holding|0|uint16|||r|value|";

// The GR model is the HR list without its two extra coils.
std::string withoutRows(const std::string& text, std::initializer_list<const char*> pkeys) {
  // Splits the text at each newline and keeps every line whose key is not listed. For
  // "a|x\nbeep|y\n" with {"beep"} the result is "a|x\n".
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    bool drop = false;
    // Matching the key plus '|' keeps "beep" from also dropping a row such as "beeper|...".
    for (const char* k : pkeys) drop = drop || line.starts_with(std::string(k) + "|");
    // A kept line always gets a newline, even the last one. The empty first line of a raw string
    // survives as a lone "\n".
    if (!drop) out += line + "\n";
    // When the last line has no newline, end equals the size, so start moves past it and the loop
    // stops.
    start = end + 1;
  }
  return out;
}

// Built once, on the first call, as a function-local static. Each key must equal a catalogue
// template ID, and the GR entry is derived from the HR text rather than written out.
const std::map<std::string, std::string>& expectedMaps() {
  static const std::map<std::string, std::string> maps = {
      {"onokom-gr-1-mb-b", withoutRows(kOnokomHR, {"beep", "self_clean"})},
      {"onokom-hr-1-mb-b", kOnokomHR},
      {"relsib-dvt-05-rs", kRelsib},
      {"ds18b20-modbus", kDS18B20},
      {"generic-relay", kGenericRelay},
      {"relay-16ch-rs485", kRelay16},
      {"generic-temp", kGenericTemp},
      {"wb-mr6c-v2", kMR6C},
      {"wb-mr6cu-v2", kMR6C},
      {"gtc-pvu", kGTC},
      {"wb-led", kWBLED},
      {"wb-mdm3", kMDM3},
      {"wb-dali3", kDALI3},
      {"wb-mao4", kMAO4},
      {"wb-mao4-20ma", kMAO420},
      {"ecto-boiler-v2", kEctoBoiler},
      {"wb-msw-v4", kWBMSW},
      {"qrv-wall-sensor-v1", kQRVWall},
      {"wb-m1w2", kWBM1W2},
      {"haier-ycj-a002", kHaier},
      {"breezart-2000-humi-aqua-tcp", kJL205},
      {"breezart-2000-humi-aqua-rtu-over-tcp", kJL205},
      {"custom", kCustom},
  };
  return maps;
}

TEST(CatalogueMapsTest, EveryTemplateMatchesItsRegisterMap) {
  std::vector<Template> catalogue = Library();
  // A template added without a map, or removed with its map left behind, changes one count but not
  // the other and stops the test here.
  ASSERT_EQ(catalogue.size(), expectedMaps().size());
  for (const Template& t : catalogue) {
    auto it = expectedMaps().find(t.ID);
    ASSERT_NE(it, expectedMaps().end()) << t.ID;
    // Every template must carry a parameter list; one without it would otherwise be dereferenced
    // on the next line.
    ASSERT_TRUE(t.Params.has_value()) << t.ID;
    // The ID labels each mismatch that ExpectSameParams reports.
    ExpectSameParams(ParseRows(it->second), *t.Params, t.ID);
  }
}

// Counts of switched-on rows are what a new device polls from the first minute.
TEST(CatalogueMapsTest, DiagnosticRowsStartSwitchedOff) {
  struct Case {
    const char* id;
    size_t enabled;
  };
  // These are the enabled rows in the expected maps: 9 of the 21 GTC rows, 15 of the 34 boiler
  // rows and 12 of the 30 rows of each relay module.
  const Case cases[] = {{"gtc-pvu", 9}, {"ecto-boiler-v2", 15}, {"wb-mr6c-v2", 12}, {"wb-mr6cu-v2", 12}};
  std::vector<Template> catalogue = Library();
  for (const Case& c : cases) {
    auto t = std::find_if(catalogue.begin(), catalogue.end(), [&](const Template& x) { return x.ID == c.id; });
    ASSERT_NE(t, catalogue.end());
    // Counts only rows whose Enabled flag is set, which are the rows written without off in the
    // maps above.
    size_t enabled = std::count_if(t->Params->begin(), t->Params->end(), [](const Parameter& p) { return p.Enabled; });
    EXPECT_EQ(enabled, c.enabled) << c.id;
  }
}

}  // namespace
}  // namespace velmora::library
