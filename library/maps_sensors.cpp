// Register maps of the 16-channel RS-485 relay and the multi-sensors WB-MSW v.4 and
// QRV-Device Wall Sensor v1. The small in-place lists live in library.cpp.
#include "library/maps.h"

namespace velmora::library::detail {

namespace {

// The module's command codes; its state registers read back 0 or 1.
constexpr uint16_t kRelayOpen = 0x0100;
constexpr uint16_t kRelayClose = 0x0200;
constexpr int kRelayOpenAll = 0x0700;
constexpr int kRelayCloseAll = 0x0800;

}  // namespace

// A channel is switched by writing a command code to its own state register, so "on" and
// "off" are the open and close codes rather than 1 and 0.
std::vector<Parameter> relay16ChannelParams() {
  std::vector<Parameter> out;
  for (int n = 1; n <= 16; ++n) {
    out.push_back(Row(nth("ch%d", n), nth("Канал %d", n), "holding", n, "uint16", "rw", "toggle")
                      .writes(kRelayOpen, kRelayClose)
                      .options(onOffEnum()));
  }
  // Off by default: reading the command register is meaningless and must not be polled.
  out.push_back(Row("all_relays", "Все каналы (глобальная команда)", "holding", 0, "uint16", "rw", "select")
                    .off()
                    .options(opts({{kRelayOpenAll, "Открыть все"}, {kRelayCloseAll, "Закрыть все"}})));
  return out;
}

std::vector<Parameter> wbMSWParams() {
  auto in = [](const char* pkey, const char* name, int32_t address, const char* dataType) {
    return Row(pkey, name, "input", address, dataType, "r", "value");
  };
  return {
      in("temperature", "Температура", 4, "int16").scale(0.01).unit("°C"),
      in("humidity", "Влажность", 5, "int16").scale(0.01).unit("%"),
      in("co2", "CO₂", 8, "uint16").unit("ppm"),
      in("air_quality", "Качество воздуха (VOC)", 11, "uint16").unit("ppb"),
      in("sound", "Уровень шума", 3, "int16").scale(0.01).unit("дБ"),
      in("illuminance", "Освещённость", 9, "uint32").quantity(2).scale(0.01).unit("лк"),
      in("motion", "Движение", 283, "uint16"),
      in("dew_point", "Точка росы", 367, "int16").scale(0.01).unit("°C").off(),
      in("abs_humidity", "Абсолютная влажность", 366, "uint16").scale(0.01).unit("г/м³").off(),
      in("aqi", "Индекс качества (AQI)", 12, "uint16").off(),
      tg("buzzer", "Зуммер", 0, true),
      tg("led_red", "Красный светодиод", 10, false),
      tg("led_green", "Зелёный светодиод", 11, false),
  };
}

// The float32 rows keep the big word order: the lower address holds the high half.
std::vector<Parameter> qrvWallSensorParams() {
  auto in = [](const char* pkey, const char* name, int32_t address) {
    return Row(pkey, name, "input", address, "uint16", "r", "value");
  };
  auto real = [](const char* pkey, const char* name, int32_t address, const char* unit) {
    return Row(pkey, name, "input", address, "float32", "r", "value").quantity(2).unit(unit);
  };
  auto motion = [](const char* pkey, const char* name, int32_t address) {
    return Row(pkey, name, "discrete", address, "uint16", "r", "toggle").options(noPresentEnum());
  };
  return {
      real("temp_ds18b20", "Температура DS18B20", 0, "°C"),
      real("temp_am2320", "Температура AM2320", 2, "°C"),
      real("hum_am2320", "Влажность AM2320", 4, "%"),
      in("ds18b20_status", "Статус DS18B20", 6).off(),
      in("analog_raw", "Сырой ADC освещённости", 7).off(),
      in("light", "Освещённость", 8).unit("%"),
      in("co2", "CO₂ (UART)", 9).unit("ppm"),
      in("co2_pwm", "CO₂ (PWM)", 10).unit("ppm").off(),
      in("co2_temp", "Температура датчика CO₂", 11).unit("°C").off(),
      in("version", "Версия прошивки", 12).off().readOnce(),
      motion("motion1", "Движение (датчик 1)", 0),
      motion("motion2", "Движение (датчик 2)", 1),
      motion("motion_any", "Движение (любой датчик)", 2).off(),
      tg("eco_mode", "Эко-режим", 0, true),
  };
}

}  // namespace velmora::library::detail
