// Register maps of the ventilation units: the GTC controller and the Breezart unit on a
// JetLogic JL205 controller (one list for both ways of reaching it).
#include "library/maps.h"

namespace velmora::library::detail {

// Most diagnostic registers start switched off so that a new device polls only what people
// usually watch; the power switch is a holding register written 0 or 1, not a coil.
std::vector<Parameter> gtcParams() {
  // A signed input in tenths of a degree: a raw 235 reads 23.5 °C, and 0xFFEC (−20) reads −2.0 °C.
  auto temp = [](const char* pkey, const char* name, int32_t address) {
    return Row(pkey, name, "input", address, "int16", "r", "value").scale(0.1).unit("°C");
  };
  // An unscaled, unsigned input word, used for codes, status words, timers and bit sets that are
  // shown as raw numbers.
  auto word = [](const char* pkey, const char* name, int32_t address) {
    return Row(pkey, name, "input", address, "uint16", "r", "value");
  };
  // The row order and builder calls follow kGTC in maps_test.cpp, which is compared against this
  // list. Of these 21 rows, the 9 without off() are the count DiagnosticRowsStartSwitchedOff
  // expects.
  return {
      Row("power", "Питание установки", "holding", 3, "uint16", "rw", "toggle").options(onOffEnum()),
      Row("set_temp", "Целевая температура", "holding", 32, "uint16", "rw", "slider")
          .scale(0.1)
          .unit("°C")
          .range(15, 30, 0.5),
      Row("fan_supply", "Скорость притока", "holding", 33, "uint16", "rw", "slider").range(1, 10, 1),
      Row("fan_exhaust", "Скорость вытяжки", "holding", 34, "uint16", "rw", "slider").range(1, 10, 1),
      Row("hum_target", "Уставка влажности", "holding", 36, "uint16", "rw", "slider")
          .scale(0.1)
          .unit("%")
          .off()
          .range(20, 95, 1),
      Row("co2_target", "Содержание CO₂", "holding", 37, "uint16", "r", "value").unit("ppm").off(),
      temp("t_channel", "Температура в канале", 8),
      temp("t_channel_k", "Темп. в канале (коррект.)", 10).off(),
      temp("t_return", "Температура обратной воды", 9).off(),
      temp("t_outdoor", "Температура наружного воздуха", 12),
      temp("t_outdoor_k", "Наружная темп. (коррект.)", 13).off(),
      Row("filter1", "Загрязнённость фильтра", "input", 15, "int16", "r", "value").scale(0.1).unit("%"),
      word("error_code", "Код ошибки 0", 5),
      word("error_code1", "Код ошибки 1", 6).off(),
      word("state0", "Состояние, слово 0", 3),
      word("state1", "Состояние, слово 1", 4).off(),
      word("last_time", "Время до конца операции", 7).unit("с").off(),
      word("dinputs", "Дискретные входы", 16).off(),
      word("doutputs", "Дискретные выходы", 17).off(),
      word("pid", "Значение ПИД-регулятора", 19).off(),
      word("fw_vers", "Версия прошивки", 1).off().readOnce(),
  };
}

namespace {

// One mode list serves both the writable on_off select and the read-only cur_mode select. Only
// cur_mode passes withDebug, so 255 can be displayed when read but is not among on_off's options.
std::vector<EnumOpt> jl205ModeEnum(bool withDebug) {
  auto list = opts({{0, "Отключено"},
                    {1, "Рабочий режим"},
                    {2, "Дежурный режим 1"},
                    {3, "Дежурный режим 2"},
                    {4, "Дежурный режим 3"},
                    {5, "Дежурный режим 4"}});
  // Appended last, so the options run 0 to 5 and then 255.
  if (withDebug) list.push_back(EnumOpt{255, "Отладочный режим"});
  return list;
}

}  // namespace

// The 32-bit rows keep the big word order: the lower address holds the high half. The fan
// setpoint and fan readings are in hundredths of a percent.
std::vector<Parameter> breezartJL205Params() {
  // Two-word unsigned inputs with no scale. errors takes 19–20, warnings 21–22, status 11–12 and
  // status2 27–28. None of them overlaps cur_mode at 10 or the readings at 13, 15, 17 and 24.
  auto bits32 = [](const char* pkey, const char* name, int32_t address) {
    return Row(pkey, name, "input", address, "uint32", "r", "value").quantity(2);
  };
  // f_task and the fan readings scale by 0.01, so a word of 5000 is 50 %, and the 0..100 slider
  // range is in those percent, not in raw words. voc_task at holding 10 and cur_mode at input 10
  // share a number but are different register types.
  return {
      Row("on_off", "Режим работы установки", "holding", 3, "uint16", "rw", "select").options(jl205ModeEnum(false)),
      Row("t_task", "Задание температуры", "holding", 1, "int16", "rw", "slider").scale(0.1).unit("°C").range(5, 40, 0.5),
      Row("h_task", "Задание влажности", "holding", 2, "int16", "rw", "slider").scale(0.1).unit("%").range(0, 100, 1),
      Row("f_task", "Задание производительности вентилятора", "holding", 0, "uint16", "rw", "slider")
          .scale(0.01)
          .unit("%")
          .range(0, 100, 1),
      Row("mode_h_c", "Управление нагрев/охлаждение", "holding", 7, "uint16", "rw", "select")
          .options(opts({{0, "Охлаждение (ЛЕТО)"}, {1, "Нагрев (ЗИМА)"}, {2, "Авто (переключение ЗИМА/ЛЕТО)"}})),
      Row("co2_task", "Задание уровня CO₂", "holding", 9, "uint16", "rw", "slider")
          .unit("ppm")
          .off()
          .range(400, 2000, 50),
      Row("voc_task", "Задание уровня загрязнённости (VOC)", "holding", 10, "uint16", "rw", "slider")
          .scale(0.1)
          .unit("%")
          .off()
          .range(0, 100, 1),
      Row("cur_mode", "Текущий режим работы", "input", 10, "uint16", "r", "select").options(jl205ModeEnum(true)),
      Row("cur_t", "Текущая температура", "input", 13, "int16", "r", "value").scale(0.1).unit("°C"),
      Row("cur_h", "Текущая влажность", "input", 15, "int16", "r", "value").scale(0.1).unit("%"),
      Row("cur_f_in", "Производительность притока", "input", 17, "int16", "r", "value").scale(0.01).unit("%"),
      Row("cur_f_out", "Производительность вытяжки", "input", 24, "int16", "r", "value").scale(0.01).unit("%"),
      bits32("errors", "Аварии (битовая маска)", 19),
      bits32("warnings", "Предупреждения (битовая маска)", 21),
      bits32("status", "Статус установки (биты)", 11).off(),
      bits32("status2", "Доп. статус установки (биты)", 27).off(),
  };
}

}  // namespace velmora::library::detail
