// The row builder and the option lists that several register maps share.
#include "library/maps.h"

namespace velmora::library::detail {

// Row wraps one Parameter: the constructor parses the text kinds and fills the base values, each
// setter overwrites one field and returns *this so calls chain, and the conversion hands out the
// Parameter. opts, the fixed option lists, tg and nth are small helpers that the map builders
// combine with Row.
Row::Row(std::string pkey, std::string name, std::string regType, int32_t address, std::string dataType,
         std::string access, std::string widget) {
  p_.PKey = std::move(pkey);
  p_.Name = std::move(name);
  // The catalogue is text written by hand: a name outside its vocabulary fails every catalogue
  // test at once.
  p_.RegType = ParseRegKind(regType).value();
  p_.Address = address;
  p_.DataType = ParseDataKind(dataType).value();
  p_.Access = ParseAccessKind(access).value();
  p_.Widget = std::move(widget);
  // One register by default; wider types such as strings must set quantity themselves.
  p_.Quantity = 1;
  p_.WordOrder = "big";
  p_.ByteOrder = "big";
  p_.Scale = 1;
  p_.Enabled = true;
}

Row& Row::scale(double k) {
  p_.Scale = k;
  return *this;
}

Row& Row::unit(std::string text) {
  p_.Unit = std::move(text);
  return *this;
}

Row& Row::quantity(int32_t n) {
  p_.Quantity = n;
  return *this;
}

Row& Row::wordOrder(std::string order) {
  p_.WordOrder = std::move(order);
  return *this;
}

Row& Row::off() {
  p_.Enabled = false;
  return *this;
}

Row& Row::readOnce() {
  p_.ReadOnce = true;
  return *this;
}

Row& Row::range(double vmin, double vmax, double vstep) {
  p_.VMin = vmin;
  p_.VMax = vmax;
  p_.VStep = vstep;
  return *this;
}

Row& Row::options(std::vector<EnumOpt> list) {
  p_.Enum = std::move(list);
  return *this;
}

// Mask and shift are stored together; since shift defaults to 0, mask(0x00FF) records shift 0.
Row& Row::mask(uint16_t bits, int32_t shift) {
  p_.BitMask = bits;
  p_.BitShift = shift;
  return *this;
}

// The flag is set with the marker so that a marker of 0 can still be told apart from no marker.
Row& Row::invalid(uint16_t marker) {
  p_.HasInvalidValue = true;
  p_.InvalidValue = marker;
  return *this;
}

Row& Row::writes(uint16_t on, uint16_t off) {
  p_.WriteOn = on;
  p_.WriteOff = off;
  return *this;
}

// Keeps the given order, turns each integer into a double and does not check for repeated values.
std::vector<EnumOpt> opts(std::initializer_list<std::pair<int, const char*>> pairs) {
  std::vector<EnumOpt> out;
  out.reserve(pairs.size());
  for (const auto& [value, text] : pairs) out.push_back(EnumOpt{static_cast<double>(value), text});
  return out;
}

std::vector<EnumOpt> onOffEnum() { return opts({{0, "Выключено"}, {1, "Включено"}}); }
std::vector<EnumOpt> noYesEnum() { return opts({{0, "Нет"}, {1, "Да"}}); }
std::vector<EnumOpt> noPresentEnum() { return opts({{0, "Нет"}, {1, "Есть"}}); }
std::vector<EnumOpt> openClosedEnum() { return opts({{0, "Разомкнут"}, {1, "Замкнут"}}); }
std::vector<EnumOpt> disabledEnabledEnum() { return opts({{0, "Отключено"}, {1, "Включено"}}); }

// Returns the Row, which becomes a Parameter through its conversion operator.
Parameter tg(std::string pkey, std::string name, int32_t address, bool enabled) {
  Row row(std::move(pkey), std::move(name), "coil", address, "uint16", "rw", "toggle");
  row.options(onOffEnum());
  if (!enabled) row.off();
  return row;
}

// Only the first %d is replaced: nth("relay%d", 3) gives "relay3", and a pattern without %d comes
// back unchanged.
std::string nth(const char* pattern, int n) {
  std::string out = pattern;
  if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

}  // namespace velmora::library::detail
