// Register maps of the Wiren Board output modules: relays WB-MR6C(U) v.2, LED controller
// WB-LED, dimmer WB-MDM3, DALI gateway WB-DALI3 and analog outputs WB-MAO4 / WB-MAO4-20mA.
// Channels and inputs come in numbered families, expanded here in list order.
#include "library/maps.h"

namespace velmora::library::detail {

namespace {

Row discreteInput(int n, int32_t address) {
  return Row(nth("input%d", n), nth("Вход %d", n), "discrete", address, "uint16", "r", "toggle")
      .options(openClosedEnum());
}

}  // namespace

// WB-MR6C v.2 and WB-MR6CU v.2 share this map; only the hardware differs.
std::vector<Parameter> wbMR6CParams() {
  std::vector<Parameter> out;
  for (int n = 1; n <= 6; ++n) out.push_back(tg(nth("relay%d", n), nth("Реле K%d", n), n - 1, true));
  for (int n = 1; n <= 6; ++n) out.push_back(discreteInput(n, n - 1));
  for (int n = 1; n <= 6; ++n) {
    out.push_back(Row(nth("cnt_input%d", n), nth("Счётчик входа %d", n), "input", 31 + n, "uint16", "r", "value").off());
  }
  for (int n = 1; n <= 6; ++n) {
    out.push_back(Row(nth("mode_input%d", n), nth("Режим входа %d", n), "holding", 8 + n, "uint16", "rw", "value").off());
  }
  for (int n = 1; n <= 6; ++n) {
    out.push_back(Row(nth("debounce%d", n), nth("Антидребезг входа %d", n), "holding", 19 + n, "uint16", "rw", "value")
                      .unit("мс")
                      .off());
  }
  return out;
}

namespace {

Row brightness(int n, int32_t address) {
  return Row(nth("ch%d_bri", n), nth("Канал %d — яркость", n), "holding", address, "uint16", "rw", "slider")
      .unit("%")
      .range(0, 100, 1);
}

}  // namespace

std::vector<Parameter> wbLEDParams() {
  std::vector<Parameter> out;
  for (int n = 1; n <= 4; ++n) {
    out.push_back(tg(nth("ch%d_state", n), nth("Канал %d — вкл", n), n - 1, true));
    out.push_back(brightness(n, 1999 + n));
  }
  for (int n = 1; n <= 4; ++n) out.push_back(discreteInput(n, n - 1).off());
  out.push_back(Row("board_temp", "Температура платы", "input", 400, "int16", "r", "value").unit("°C").off());
  return out;
}

std::vector<Parameter> wbMDM3Params() {
  std::vector<Parameter> out;
  for (int n = 1; n <= 3; ++n) {
    out.push_back(tg(nth("ch%d_state", n), nth("Канал %d — вкл", n), n - 1, true));
    out.push_back(brightness(n, n - 1));
  }
  for (int n = 1; n <= 6; ++n) out.push_back(discreteInput(n, n - 1).off());
  return out;
}

// The frame registers are the catalogue's only little word order rows: the lower address holds
// the low half. Writing one sends a DALI frame, so they start switched off.
std::vector<Parameter> wbDALI3Params() {
  std::vector<Parameter> out;
  for (int n = 1; n <= 3; ++n) {
    out.push_back(Row(nth("bus%d_rx", n), nth("Шина %d — линия RX", n), "discrete", 999 + n, "uint16", "r", "toggle")
                      .options(noPresentEnum()));
    out.push_back(
        Row(nth("bus%d_power", n), nth("Шина %d — питание DALI", n), "discrete", 1019 + n, "uint16", "r", "toggle")
            .options(noPresentEnum()));
  }
  for (int n = 1; n <= 3; ++n) {
    out.push_back(
        Row(nth("bus%d_frame", n), nth("Шина %d — отправка кадра DALI", n), "holding", 1798 + 2 * n, "uint32", "rw",
            "number")
            .quantity(2)
            .wordOrder("little")
            .off());
  }
  return out;
}

namespace {

Row level(int n) {
  return Row(nth("ch%d_level", n), nth("Канал %d — уровень", n), "holding", 15 + n, "uint16", "rw", "slider");
}

}  // namespace

std::vector<Parameter> wbMAO4Params() {
  std::vector<Parameter> out;
  for (int n = 1; n <= 4; ++n) out.push_back(level(n).unit("%").range(0, 100, 1));
  for (int n = 1; n <= 4; ++n) {
    out.push_back(Row(nth("ch%d_mv", n), nth("Канал %d — напряжение", n), "holding", n - 1, "uint16", "rw", "slider")
                      .unit("мВ")
                      .off()
                      .range(0, 10000, 100));
  }
  return out;
}

// The 4-20 mA module keeps its level in tenths of a percent.
std::vector<Parameter> wbMAO420Params() {
  std::vector<Parameter> out;
  for (int n = 1; n <= 4; ++n) out.push_back(level(n).scale(0.1).unit("%").range(0, 100, 0.5));
  for (int n = 1; n <= 4; ++n) {
    out.push_back(Row(nth("ch%d_ua", n), nth("Канал %d — ток", n), "holding", n - 1, "uint16", "rw", "slider")
                      .unit("мкА")
                      .off()
                      .range(0, 20480, 100));
  }
  return out;
}

}  // namespace velmora::library::detail
