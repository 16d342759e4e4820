// libFuzzer target for the decoding of request bodies and backup files: every record reader
// over the first JSON value of arbitrary bytes. A body that decodes must be written back by
// the API's writer into JSON that decodes to the same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/requests.h"
#include "core/backup.h"
#include "core/json.h"
#include "core/models_json.h"

namespace {

using namespace velmora;

// Writes a record and reads it back; the reading must succeed.
template <class T, class Reader, class Writer>
T rewrite(const T& record, Reader read, Writer write, std::string& text) {
  core::JsonWriter w;
  write(w, record);
  text = w.take();
  auto value = core::ParseFirstValue(text);
  if (!value) std::abort();
  auto again = read(*value);
  if (!again) std::abort();
  return std::move(*again);
}

// What the writer produces reads back, and from then on writing and reading change nothing.
// (The first pass may still normalise: -0 is written as "-0" and read back as 0.)
template <class T, class Reader, class Writer>
void roundTrip(const T& record, Reader read, Writer write) {
  std::string first, second, third;
  T once = rewrite(record, read, write, first);
  T twice = rewrite(once, read, write, second);
  rewrite(twice, read, write, third);
  if (second != third) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = core::ParseFirstValue(body);
  if (!value) return 0;
  const nlohmann::json& v = *value;

  if (auto g = core::GatewayFromJson(v)) roundTrip(*g, core::GatewayFromJson, core::WriteGateway);
  if (auto d = core::DeviceFromJson(v)) roundTrip(*d, core::DeviceFromJson, core::WriteDevice);
  if (auto p = core::ParameterFromJson(v)) roundTrip(*p, core::ParameterFromJson, core::WriteParameter);
  if (auto c = core::MQTTConfigFromJson(v)) roundTrip(*c, core::MQTTConfigFromJson, core::WriteMQTTConfig);
  if (auto b = core::ExportBundleFromJson(v)) {
    roundTrip(*b, core::ExportBundleFromJson, core::WriteExportBundle);
  }
  (void)api::OrderFromJson(v);
  (void)api::RenameFromJson(v);
  (void)api::CommandFromJson(v);
  return 0;
}
