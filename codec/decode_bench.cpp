// Micro-benchmarks of the work done per poll and per command: decoding a register value, the
// number text of its payload, and encoding a command.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/test_params.h"

namespace velmora::codec {
namespace {

// 215 × 0.1 − 40 gives −18.5 on the unmasked 16-bit path.
void BM_DecodeUint16Scaled(benchmark::State& state) {
  const Parameter p = Par("uint16").scale(0.1).offset(-40).get();
  const std::vector<uint16_t> words = {215};
  for (auto _ : state) benchmark::DoNotOptimize(decodeRegisters(p, words));
}
BENCHMARK(BM_DecodeUint16Scaled);

// Word order little makes the second word the high half, so the pattern is 0x41BC0000, the single
// 23.5.
void BM_DecodeFloat32WordSwap(benchmark::State& state) {
  const Parameter p = Par("float32").words("little").get();
  const std::vector<uint16_t> words = {0x0000, 0x41BC};
  for (auto _ : state) benchmark::DoNotOptimize(decodeRegisters(p, words));
}
BENCHMARK(BM_DecodeFloat32WordSwap);

// 0x1A34 passes both marker checks, the whole word and the field 0xA. The four-bit field has its
// top bit set, so it reads as 10 − 16 = −6.
void BM_DecodeMaskedField(benchmark::State& state) {
  const Parameter p = Par("int16").mask(0x0F00, 8).marker(0x000F).get();
  const std::vector<uint16_t> words = {0x1A34};
  for (auto _ : state) benchmark::DoNotOptimize(decodeRegisters(p, words));
}
BENCHMARK(BM_DecodeMaskedField);

void BM_FormatFloat(benchmark::State& state) {
  double x = 21.456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatFloat(x));
    // Marking x as read and written on each pass keeps the compiler from treating the call as a
    // constant.
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_FormatFloat);

void BM_EncodeFloat32Command(benchmark::State& state) {
  const Parameter p = Par("float32").scale(0.1).bytes("little").words("little").get();
  for (auto _ : state) {
    // Parsing runs inside the loop, so the timing covers it as well as the float32 encoding at
    // scale 0.1 in both little orders.
    auto value = ParseRegisterPayload("23.5");
    benchmark::DoNotOptimize(encodeWrite(p, *value));
  }
}
BENCHMARK(BM_EncodeFloat32Command);

}  // namespace
}  // namespace velmora::codec
