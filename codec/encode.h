// Turns command payloads into what is written to a device: the on/off state of a coil, or the
// register words of a value (inverse scale and offset, rounding, range check, byte and word
// order), the fixed on/off word and the merge of a value into a bit field. Writing is the exact
// inverse of decoding (codec/decode.h): whatever is written reads back as the value sent, and a
// value that cannot be written so is refused. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/models.h"

namespace velmora::codec {

// Coil payload rule: on for "1", "on", "true", "yes", "enable", "вкл" (any case, surrounding
// white space ignored) – the on words of every MQTT payload style; every other payload is off.
// Never fails.
bool CoilPayloadOn(std::string_view payload);

// Register payload rule: a decimal number, or on/true/yes/enable/вкл as 1 and
// off/false/no/disable/выкл as 0 (any case, surrounding white space ignored).
// Fails with "не распознан payload %q" (the payload as received) for anything else.
Result<double> ParseRegisterPayload(std::string_view payload);

// The words to write for value: one for "int16"/"uint16", two for "int32"/"uint32"/"float32",
// in the parameter's byte order (every word, as decoding swaps every word) and word order.
// Integer types take the inverse-scaled value rounded half away from zero. Fails with
//   "значение 70000 вне диапазона uint16 (0…65535)" when the register value falls outside the
//   type (int16 -32768…32767, uint16 0…65535, int32, uint32 0…4294967295; float32 must be
//   finite and within ±3.4028235e+38); NaN is outside every range. Where scale or offset
//   changed the number, the text adds it: "значение 7000 (в регистре 70000) вне ...";
//   "запись для типа %q не поддержана" for "string" and any other type.
Result<std::vector<uint16_t>> encodeWrite(const Parameter& parameter, double value);

// The word written for a parameter with WriteOn or WriteOff set: WriteOff for exactly 0,
// else WriteOn. Written as it is (no byte order, scale or mask). Never fails.
uint16_t FixedOnOffWord(const Parameter& parameter, double value);

// The register word after writing value into the parameter's bit field (BitMask, BitShift)
// of the current word. Both words are in device order: with byte order little the field sits
// in the swapped word, as decoding finds it. The bits outside the mask are kept. The field
// holds 0…(mask >> shift) for "uint16" and a signed number of the field's width for "int16"
// (mask 0x0070: -4…3); a shift that leaves no field (16 and more, negative) holds only 0.
// Fails with "значение 9 не помещается в поле маски 0x0070 (0…7)" for a value the field
// cannot hold (same rounding and scale note as encodeWrite).
Result<uint16_t> MergeMaskedField(const Parameter& parameter, double value, uint16_t current);

}  // namespace velmora::codec
