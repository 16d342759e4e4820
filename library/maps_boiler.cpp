// Register map of the ectoControl boiler adapter v2 (yellow board). Several values share one
// holding register and are cut out with a mask and shift; each carries the marker the adapter
// sends while it has no data from the boiler: 0x7FFF for whole words and status bit fields,
// 0xFF for unsigned bytes, 0x7F for the two signed bytes.
#include "library/maps.h"

namespace velmora::library::detail {

namespace {

constexpr uint16_t kNoWord = 0x7FFF;
constexpr uint16_t kNoByte = 0xFF;
constexpr uint16_t kNoSignedByte = 0x7F;
constexpr uint16_t kLowByte = 0x00FF;

Row status(const char* pkey, const char* name, int32_t address, const char* dataType, const char* widget) {
  return Row(pkey, name, "holding", address, dataType, "r", widget);
}

Row setting(const char* pkey, const char* name, int32_t address, const char* dataType, const char* widget) {
  return Row(pkey, name, "holding", address, dataType, "rw", widget);
}

// A read-only limit byte in °C; these duplicate the writable limits and start switched off.
Row limitByte(const char* pkey, const char* name, int32_t address) {
  return status(pkey, name, address, "uint16", "value").unit("°C").off().mask(kLowByte).invalid(kNoByte);
}

Row slider0to100(const char* pkey, const char* name, int32_t address, const char* unit) {
  return setting(pkey, name, address, "uint16", "slider").unit(unit).range(0, 100, 1);
}

}  // namespace

std::vector<Parameter> ectoBoilerV2Params() {
  return {
      // Holding 16: adapter type in bits 8-10, boiler link in bit 11, last restart code in bits 0-7.
      status("adapter_type", "Тип адаптера", 16, "uint16", "select")
          .mask(0x0700, 8)
          .invalid(kNoWord)
          .options(opts({{0, "OpenTherm"}, {1, "eBus"}, {2, "Navien"}})),
      status("adapter_link", "Связь с котлом", 16, "uint16", "select")
          .mask(0x0800, 11)
          .invalid(kNoWord)
          .options(opts({{0, "Нет ответа"}, {1, "Есть ответ"}})),
      status("adapter_reboot_code", "Код последней перезагрузки адаптера", 16, "uint16", "value")
          .off()
          .mask(kLowByte)
          .invalid(kNoWord),
      // Holding 17: hardware version in the high byte, software version in the low byte.
      status("hw_version", "Аппаратная версия адаптера", 17, "uint16", "value").off().readOnce().mask(0xFF00, 8).invalid(kNoByte),
      status("sw_version", "Программная версия адаптера", 17, "uint16", "value").off().readOnce().mask(kLowByte).invalid(kNoByte),
      status("uptime", "Время работы адаптера после перезагрузки", 18, "uint32", "value").quantity(2).unit("с").off(),
      limitByte("set_heat_lo", "Нижний предел уставки теплоносителя", 20),
      limitByte("set_heat_hi", "Верхний предел уставки теплоносителя", 21),
      limitByte("set_dhw_lo", "Нижний предел уставки ГВС", 22),
      limitByte("set_dhw_hi", "Верхний предел уставки ГВС", 23),
      status("t_heat", "Текущая температура теплоносителя", 24, "int16", "value").scale(0.1).unit("°C").invalid(kNoWord),
      status("t_dhw", "Текущая температура ГВС", 25, "uint16", "value").scale(0.1).unit("°C").invalid(kNoWord),
      status("pressure", "Давление в контуре", 26, "uint16", "value").scale(0.1).unit("бар").mask(kLowByte).invalid(kNoByte),
      status("flow_dhw", "Расход ГВС", 27, "uint16", "value").scale(0.1).unit("л/мин").mask(kLowByte).invalid(kNoByte),
      status("modulation", "Модуляция горелки", 28, "uint16", "value").unit("%").mask(kLowByte).invalid(kNoByte),
      // Holding 29: burner, heating circuit and hot water flags in bits 0, 1 and 2.
      status("burner_on", "Состояние горелки", 29, "uint16", "select")
          .mask(0x0001)
          .invalid(kNoWord)
          .options(disabledEnabledEnum()),
      status("heat_on", "Состояние контура отопления", 29, "uint16", "select")
          .mask(0x0002, 1)
          .invalid(kNoWord)
          .options(disabledEnabledEnum()),
      status("dhw_on", "Состояние ГВС", 29, "uint16", "select")
          .mask(0x0004, 2)
          .invalid(kNoWord)
          .options(disabledEnabledEnum()),
      status("err_main", "Код ошибки котла (основной)", 30, "uint16", "value").invalid(kNoWord),
      status("err_extra", "Код ошибки котла (дополнительный)", 31, "uint16", "value").off().invalid(kNoWord),
      // A signed byte in the low half: int16 with the low-byte mask reads as a signed 8-bit field.
      status("t_outdoor", "Температура уличного датчика котла", 32, "int16", "value")
          .unit("°C")
          .mask(kLowByte)
          .invalid(kNoSignedByte),
      status("manuf_code", "Код производителя котла", 33, "uint16", "value").off().invalid(kNoWord),
      status("model_code", "Код модели котла", 34, "uint16", "value").off().invalid(kNoWord),
      status("err_flags", "Флаги ошибок (OpenTherm)", 35, "int16", "value").off().mask(kLowByte).invalid(kNoSignedByte),
      // Registers 48-57 are the writable settings.
      setting("ext_conn", "Тип внешних подключений", 48, "uint16", "select")
          .off()
          .options(opts({{0, "Адаптер подключён к котлу"}, {1, "Котёл подключён к внешнему устройству"}})),
      setting("set_temp_heat", "Уставка теплоносителя", 49, "int16", "slider").scale(0.1).unit("°C").range(0, 100, 0.5),
      setting("set_emergency", "Уставка теплоносителя (аварийный режим)", 50, "int16", "slider")
          .scale(0.1)
          .unit("°C")
          .off()
          .range(0, 100, 0.5),
      slider0to100("set_heat_lo_w", "Нижний предел уставки теплоносителя (запись)", 51, "°C").off(),
      slider0to100("set_heat_hi_w", "Верхний предел уставки теплоносителя (запись)", 52, "°C").off(),
      slider0to100("set_dhw_lo_w", "Нижний предел уставки ГВС (запись)", 53, "°C").off(),
      slider0to100("set_dhw_hi_w", "Верхний предел уставки ГВС (запись)", 54, "°C").off(),
      slider0to100("set_temp_dhw", "Уставка ГВС", 55, "°C"),
      slider0to100("max_modulation", "Уставка максимальной модуляции горелки", 56, "%").off(),
      // Bits: 1 heating, 2 hot water, 4 second circuit; the options are all their combinations.
      setting("mode", "Режим работы (контуры отопления / ГВС / 2-й контур)", 57, "uint16", "select")
          .options(opts({{0, "Выключено"},
                         {1, "Отопление"},
                         {2, "ГВС"},
                         {3, "Отопл. + ГВС"},
                         {4, "2-й контур"},
                         {5, "Отопл. + 2-й"},
                         {6, "ГВС + 2-й"},
                         {7, "Все три"}})),
  };
}

}  // namespace velmora::library::detail
