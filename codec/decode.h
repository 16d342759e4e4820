// Turns the register words read for one parameter into an engineering value or a text, and
// values into the texts the live status and the MQTT payloads carry. Pure functions: no state,
// callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "core/models.h"

namespace velmora::codec {

// The error of a register that holds its "no data" marker. Callers tell it apart from other
// decode errors with IsNoData (by kind), never by its text.
const Error& errNoData();
bool IsNoData(const Error& error);

// The value of a numeric parameter ("int16", "uint16", "int32", "uint32", "float32"):
// raw x effective scale + offset. Fails with
//   "нет данных" when words is empty;
//   "для %s нужно 2 регистра, получено %d" for a 32-bit type given one word;
//   "неизвестный тип данных %q" for "string" and any other type;
//   errNoData() when the marker is enabled and the word (or the masked field) equals it.
Result<double> decodeRegisters(const Parameter& parameter, std::span<const uint16_t> words);

// The text of a "string" parameter: printable ASCII only, trimmed. Never fails.
std::string decodeString(const Parameter& parameter, std::span<const uint16_t> words);

// The number text of payloads and displays: rounded to two decimals (halves away from zero),
// plain decimal without exponent, "NaN", "+Inf", "-Inf".
std::string formatFloat(double x);

// Display text of a numeric value: the first enumeration option whose value equals v exactly,
// else formatFloat(v) followed by " <unit>" when the unit is set.
std::string ValueText(const Parameter& parameter, double v);

// Display text of a coil or discrete input: the enumeration option for 1 or 0, else "ON" or
// "OFF" followed by " <unit>" when the unit is set.
std::string BitText(const Parameter& parameter, bool bit);

}  // namespace velmora::codec
