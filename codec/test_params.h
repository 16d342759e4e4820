// Builds parameter records for the codec tests in one line each:
//   Par("int16").mask(0x00F0, 4).scale(0.1).bytes("little")
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models.h"

namespace velmora::codec {

class Par {
 public:
  // A data type by its name; a name outside the vocabulary is a mistake in the test.
  explicit Par(std::string_view type) {
    p_.DataType = ParseDataKind(type).value();
    p_.ByteOrder = "big";
    p_.WordOrder = "big";
    p_.Scale = 1;
  }
  Par& mask(uint16_t mask, int32_t shift) { return p_.BitMask = mask, p_.BitShift = shift, *this; }
  Par& scale(double scale) { return p_.Scale = scale, *this; }
  Par& offset(double offset) { return p_.Offset = offset, *this; }
  Par& bytes(std::string order) { return p_.ByteOrder = std::move(order), *this; }
  Par& words(std::string order) { return p_.WordOrder = std::move(order), *this; }
  Par& marker(uint16_t value) { return p_.HasInvalidValue = true, p_.InvalidValue = value, *this; }
  Par& unit(std::string unit) { return p_.Unit = std::move(unit), *this; }
  Par& options(std::vector<EnumOpt> options) { return p_.Enum = std::move(options), *this; }
  Par& fixed(uint16_t on, uint16_t off) { return p_.WriteOn = on, p_.WriteOff = off, *this; }

  operator const Parameter&() const { return p_; }
  const Parameter& get() const { return p_; }

 private:
  Parameter p_;
};

}  // namespace velmora::codec
