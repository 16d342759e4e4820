// Register maps of the air-conditioner adapters: ONOKOM GR-1-MB-B / HR-1-MB-B and Haier
// YCJ-A002. The two makers number modes differently (ONOKOM 1 heat, 2 cool; Haier the
// reverse), so their option lists are kept apart.
#include "library/maps.h"

namespace velmora::library::detail {

// Builds the air-conditioner register maps as vectors of Parameter, each row made by chaining Row
// setters or by tg for plain on/off coils. The shared option lists come first so the ONOKOM rows
// can reuse them, the louver list for two rows. onokomACParams pushes rows in a fixed order and
// skips the two optional coils when their address is not positive; haierYCJParams returns a fixed
// list.
std::vector<EnumOpt> acStateModeEnum() {
  return opts({{0, "Выключен"}, {1, "Нагрев"}, {2, "Охлаждение"}, {3, "Авто"}, {4, "Осушение"}, {5, "Вентиляция"}});
}

// Quiet and Turbo sit around the three speeds, so a speed here is one above the plain fan row:
// second speed is 2 there and 3 here.
std::vector<EnumOpt> acFanExtEnum() {
  return opts({{0, "Авто"}, {1, "Тихий"}, {2, "1-я"}, {3, "2-я"}, {4, "3-я"}, {5, "Турбо"}});
}

// Value 0 stops and 1 swings; values 2 to 6 are fixed positions, each one above its position
// number.
std::vector<EnumOpt> louverEnum() {
  return opts({{0, "Стоп"},
               {1, "Качание"},
               {2, "Полож. 1"},
               {3, "Полож. 2"},
               {4, "Полож. 3"},
               {5, "Полож. 4"},
               {6, "Полож. 5"}});
}

// The HR model adds a beep and a self-clean coil; an address of 0 leaves the row out.
std::vector<Parameter> onokomACParams(int32_t beepCoil, int32_t selfCleanCoil) {
  std::vector<Parameter> out;
  out.push_back(tg("power", "Питание", 1, true));
  out.push_back(tg("backlight", "Подсветка экрана", 2, true));
  out.push_back(tg("quiet", "Режим Тихий", 4, true));
  // The test is above zero, so a negative address also leaves the beep row out.
  if (beepCoil > 0) out.push_back(tg("beep", "Звуковая индикация", beepCoil, true));
  out.push_back(tg("eco", "Режим Эко", 6, true));
  out.push_back(tg("turbo", "Режим Турбо", 7, true));
  out.push_back(tg("sleep", "Режим Сна", 8, true));
  out.push_back(tg("ionize", "Ионизация", 9, true));
  if (selfCleanCoil > 0) out.push_back(tg("self_clean", "Самоочистка", selfCleanCoil, true));
  out.push_back(Row("connected", "Кондиционер на связи", "coil", 20, "uint16", "r", "toggle").options(noYesEnum()));
  // No value 0 here: switching off goes through the power coil or value 0 of state_mode, whose
  // values 1 to 5 match this list.
  out.push_back(Row("mode", "Режим работы", "holding", 1, "uint16", "rw", "select")
                    .options(opts({{1, "Нагрев"}, {2, "Охлаждение"}, {3, "Авто"}, {4, "Осушение"}, {5, "Вентиляция"}})));
  out.push_back(Row("state_mode", "Состояние и режим", "holding", 2, "uint16", "rw", "select").options(acStateModeEnum()));
  // Temperatures are in hundredths of a degree; slider ranges are in degrees.
  out.push_back(Row("room_temp", "Температура в помещении", "holding", 3, "int16", "r", "value").scale(0.01).unit("°C"));
  out.push_back(Row("outdoor_temp", "Температура на улице", "holding", 4, "int16", "r", "value").scale(0.01).unit("°C"));
  // With scale 0.01, a raw 2250 shows as 22.5 °C, while the 16 to 30 range stays in whole degrees.
  out.push_back(Row("set_temp", "Целевая температура", "holding", 5, "int16", "rw", "slider")
                    .scale(0.01)
                    .unit("°C")
                    .range(16, 30, 1));
  // Read-only report of what the unit is doing now, kept apart from the requested mode.
  out.push_back(Row("cur_mode", "Текущий режим", "holding", 6, "uint16", "r", "select")
                    .options(opts({{0, "Простаивает"}, {1, "Нагрев"}, {2, "Охлаждение"}})));
  out.push_back(Row("fan", "Скорость вентилятора", "holding", 7, "uint16", "rw", "select")
                    .options(opts({{0, "Авто"}, {1, "1-я"}, {2, "2-я"}, {3, "3-я"}})));
  out.push_back(Row("fan_ext", "Скорость вент. (расш.)", "holding", 8, "uint16", "rw", "select").options(acFanExtEnum()));
  out.push_back(Row("louver_h", "Горизонтальные ламели", "holding", 9, "uint16", "rw", "select").options(louverEnum()));
  out.push_back(Row("louver_v", "Вертикальные ламели", "holding", 10, "uint16", "rw", "select").options(louverEnum()));
  out.push_back(Row("airflow", "Направление потока", "holding", 11, "uint16", "rw", "select")
                    .options(opts({{0, "Стоп"}, {1, "Гор.+верт."}, {2, "Горизонт."}, {3, "Вертик."}})));
  // Signed, so negative corrections are allowed; at scale 0.01 a raw -150 means -1.5 °C.
  out.push_back(Row("temp_correction", "Коррекция температуры", "holding", 20, "int16", "rw", "value")
                    .scale(0.01)
                    .unit("°C"));
  // String rows span several registers: 200 to 219 here and 250 to 265 below.
  out.push_back(Row("hw_version", "Аппаратная версия", "holding", 200, "string", "r", "value").quantity(20).readOnce());
  out.push_back(Row("fw_version", "Версия прошивки", "holding", 250, "string", "r", "value").quantity(16).readOnce());
  return out;
}

// The lock register takes 1 and 4, not 0 and 1.
std::vector<Parameter> haierYCJParams() {
  // Coil 0, holding 0 and input 0 are three different registers. With no scale, the setpoint and
  // room temperature are whole degrees, and mode and fan have no 0 value.
  return {
      tg("power", "Питание", 0, true),
      Row("set_temp", "Уставка температуры", "holding", 0, "uint16", "rw", "slider").unit("°C").range(16, 30, 1),
      Row("mode", "Режим работы", "holding", 1, "uint16", "rw", "select")
          .options(opts({{1, "Охлаждение"}, {2, "Нагрев"}, {3, "Осушение"}, {4, "Вентиляция"}, {5, "Авто"}})),
      Row("fan", "Скорость вентилятора", "holding", 2, "uint16", "rw", "select")
          .options(opts({{1, "Низкая"}, {2, "Средняя"}, {3, "Высокая"}, {4, "Авто"}})),
      Row("lock", "Блокировка блока", "holding", 3, "uint16", "rw", "select")
          .options(opts({{1, "Не заблокирован"}, {4, "Заблокирован"}})),
      Row("room_temp", "Температура в помещении", "input", 0, "int16", "r", "value").unit("°C"),
      Row("error_code", "Код ошибки", "input", 1, "uint16", "r", "value"),
      Row("unit_count", "Кол-во внутр. блоков", "input", 2, "uint16", "r", "value"),
  };
}

}  // namespace velmora::library::detail
