// libFuzzer target for the codec: arbitrary bytes become a parameter record, register words and
// a command payload, and every decoding and encoding operation must cope without a crash, an
// undefined operation or a number text with an exponent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "codec/decode.h"
#include "codec/encode.h"

namespace {

using velmora::DataKind;
using velmora::Parameter;
namespace codec = velmora::codec;

// Fixed header: type, flags, mask(2), shift(4), marker(2), scale(8), offset(8), write on/off(4).
constexpr size_t kHeader = 30;

template <class T>
T take(const uint8_t* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

Parameter paramFrom(const uint8_t* d) {
  static const DataKind kTypes[] = {DataKind::Int16,  DataKind::Uint16,  DataKind::Int32,
                                    DataKind::Uint32, DataKind::Float32, DataKind::String};
  Parameter p;
  p.DataType = kTypes[d[0] % 6];
  p.ByteOrder = (d[1] & 1) ? "little" : "big";
  p.WordOrder = (d[1] & 2) ? "little" : "big";
  p.HasInvalidValue = (d[1] & 4) != 0;
  p.BitMask = take<uint16_t>(d + 2);
  p.BitShift = take<int32_t>(d + 4);
  p.InvalidValue = take<uint16_t>(d + 8);
  p.Scale = take<double>(d + 10);
  p.Offset = take<double>(d + 18);
  p.WriteOn = take<uint16_t>(d + 26);
  p.WriteOff = take<uint16_t>(d + 28);
  if (d[1] & 8) p.Enum = std::vector<velmora::EnumOpt>{{1, "Нагрев"}, {0, "Выкл"}};
  if (d[1] & 16) p.Unit = "°C";
  return p;
}

void checkNumberText(const std::string& text) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf") return;
  if (text.empty() || text.find_first_not_of("-.0123456789") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const Parameter p = paramFrom(data);
  const uint8_t* rest = data + kHeader;
  const size_t restSize = size - kHeader;

  std::vector<uint16_t> words(restSize / 2);
  if (!words.empty()) std::memcpy(words.data(), rest, words.size() * 2);
  if (auto value = codec::decodeRegisters(p, words)) {
    checkNumberText(codec::formatFloat(*value));
    codec::ValueText(p, *value);
  }
  codec::decodeString(p, words);
  codec::BitText(p, restSize % 2 == 1);

  const std::string_view payload(reinterpret_cast<const char*>(rest), restSize);
  codec::CoilPayloadOn(payload);
  const double value = codec::ParseRegisterPayload(payload).value_or(p.Scale);
  checkNumberText(codec::formatFloat(value));
  if (auto encoded = codec::encodeWrite(p, value)) {
    const size_t want = (p.DataType == DataKind::Int16 || p.DataType == DataKind::Uint16) ? 1 : 2;
    if (encoded->size() != want) std::abort();
  }
  codec::FixedOnOffWord(p, value);
  const uint16_t current = words.empty() ? 0 : words[0];
  if (auto merged = codec::MergeMaskedField(p, value, current)) {
    // Only the bits under the mask (in device order) may change.
    const uint16_t mask = p.ByteOrder == "little" ? static_cast<uint16_t>((p.BitMask << 8) | (p.BitMask >> 8)) : p.BitMask;
    if ((*merged ^ current) & ~mask) std::abort();
  }
  return 0;
}
