// Turns command payloads into what is written to a device: the on/off state of a coil, or the
// register words of a value (inverse scale and offset, rounding, saturation, byte and word
// order), the fixed on/off word and the merge of a value into a bit field. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/models.h"

namespace velmora::codec {

// Coil payload rule: on for "1", "on", "true", "вкл" (any case, surrounding white space
// ignored); every other payload is off. Never fails.
bool CoilPayloadOn(std::string_view payload);

// Register payload rule: a decimal number, or on/true/вкл as 1 and off/false/выкл as 0.
// Fails with "не распознан payload %q" (the payload as received) for anything else.
Result<double> ParseRegisterPayload(std::string_view payload);

// The words to write for value: one for "int16"/"uint16", two for "int32"/"uint32"/"float32"
// in the parameter's byte and word order. Out-of-range values saturate. Fails with
// "запись для типа %q не поддержана" for "string" and any other type.
Result<std::vector<uint16_t>> encodeWrite(const Parameter& parameter, double value);

// The word written for a parameter with WriteOn or WriteOff set: WriteOff for exactly 0,
// else WriteOn. Never fails.
uint16_t FixedOnOffWord(const Parameter& parameter, double value);

// The register word after writing value into the parameter's bit field (BitMask, BitShift)
// of the current word; the bits outside the mask are kept. Never fails.
uint16_t MergeMaskedField(const Parameter& parameter, double value, uint16_t current);

}  // namespace velmora::codec
