// Builders of the catalogue's register maps, shared by library.cpp and the maps_*.cpp files.
// Internal to library/: other folders reach the catalogue through Library() only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"

namespace velmora::library::detail {

// One catalogue row: the base values every catalogue parameter starts from (quantity 1, big
// word and byte order, scale 1, enabled) plus what the row sets. Converts to a Parameter.
class Row {
 public:
  Row(std::string pkey, std::string name, std::string regType, int32_t address, std::string dataType,
      std::string access, std::string widget);

  Row& scale(double k);
  Row& unit(std::string text);
  Row& quantity(int32_t n);
  Row& wordOrder(std::string order);
  Row& off();       // created switched off: not polled, not published
  Row& readOnce();  // read after each connection only
  Row& range(double vmin, double vmax, double vstep);
  Row& options(std::vector<EnumOpt> opts);
  Row& mask(uint16_t bits, int32_t shift = 0);
  Row& invalid(uint16_t marker);
  Row& writes(uint16_t on, uint16_t off);

  operator Parameter() const { return p_; }

 private:
  Parameter p_;
};

// Options from (integer value, text) pairs.
std::vector<EnumOpt> opts(std::initializer_list<std::pair<int, const char*>> pairs);
std::vector<EnumOpt> onOffEnum();            // 0 "Выключено", 1 "Включено"
std::vector<EnumOpt> noYesEnum();            // 0 "Нет", 1 "Да"
std::vector<EnumOpt> noPresentEnum();        // 0 "Нет", 1 "Есть"
std::vector<EnumOpt> openClosedEnum();       // 0 "Разомкнут", 1 "Замкнут"
std::vector<EnumOpt> disabledEnabledEnum();  // 0 "Отключено", 1 "Включено"

// A read-write coil switch with on/off options.
Parameter tg(std::string pkey, std::string name, int32_t address, bool enabled);

// A family pattern ("relay%d") with n put in place of %d.
std::string nth(const char* pattern, int n);

// Air conditioners.
std::vector<EnumOpt> acStateModeEnum();
std::vector<EnumOpt> acFanExtEnum();
std::vector<EnumOpt> louverEnum();
std::vector<Parameter> onokomACParams(int32_t beepCoil, int32_t selfCleanCoil);
std::vector<Parameter> haierYCJParams();

// Ventilation.
std::vector<Parameter> gtcParams();
std::vector<Parameter> breezartJL205Params();

// Wiren Board actuator modules.
std::vector<Parameter> wbMR6CParams();
std::vector<Parameter> wbLEDParams();
std::vector<Parameter> wbMDM3Params();
std::vector<Parameter> wbDALI3Params();
std::vector<Parameter> wbMAO4Params();
std::vector<Parameter> wbMAO420Params();

// Boiler adapter.
std::vector<Parameter> ectoBoilerV2Params();

// Sensors and relays.
std::vector<Parameter> relay16ChannelParams();
std::vector<Parameter> wbMSWParams();
std::vector<Parameter> qrvWallSensorParams();

}  // namespace velmora::library::detail
