// The Prometheus text: label values escaped, every family announced once before its samples,
// histograms cumulative with +Inf equal to the count. promtool checks the real output in the
// process test; here the rules our own code must get right.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/json.h"
#include "diag/report.h"

namespace velmora::diag {
namespace {

using namespace std::chrono_literals;

// The cases cover the three escaped characters plus Cyrillic text, which must pass byte for byte.
TEST(MetricsTest, LabelValuesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"c:\\dir", "c:\\\\dir"}, {"two\nlines", "two\\nlines"}, {"Котёл", "Котёл"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeLabel(in), out);
}

TEST(MetricsTest, FamiliesAreAnnouncedOnceAndNamesEscaped) {
  const auto t0 = Diagnostics::Clock::time_point(1h);
  Diagnostics d(t0);
  // The gateway name holds a quote and a backslash, and the device name a line feed, so that real
  // series show the escaping.
  d.Describe(1, "Шлюз \"A\"\\1", true, {{10, "dev\nx"}});
  d.Request({1, 10, true, "", 3, -1}, t0 + 1s);
  // The expected lines below show this answer counted under exception code 2.
  d.Request({1, 10, false, "illegal data address", 4, -1}, t0 + 2s);
  std::string text = Metrics(d.Take(t0 + 3s), ProcessFigures{1024, 1.5, 1e9, "online", 7, 12});

  // Each fragment may appear anywhere in the text. The +Inf bucket is 1 because only one of the
  // two requests counts as a round trip.
  const char* expected[] = {
      "velmora_gateway_requests_total{gateway=\"1\",gateway_name=\"Шлюз \\\"A\\\"\\\\1\"} 2\n",
      "device_name=\"dev\\nx\"",
      "velmora_device_exceptions_total{gateway=\"1\",device=\"10\",device_name=\"dev\\nx\",code=\"2\"} 1",
      "velmora_gateway_round_trip_seconds_bucket{gateway=\"1\",gateway_name=\"Шлюз \\\"A\\\"\\\\1\",le=\"+Inf\"} 1",
      "velmora_gateway_command_queue_length{gateway=\"1\",gateway_name=\"Шлюз \\\"A\\\"\\\\1\"} 0\n",
      "velmora_broker_up 1\n",
      "velmora_values_published_total 7\n",
      "# TYPE velmora_broker_outbox_length gauge\nvelmora_broker_outbox_length 12\n",
  };
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  // Counts the TYPE lines per family. The name runs from after "# TYPE " to the next space.
  std::map<std::string, int> types;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) ++types[line.substr(7, line.find(' ', 7) - 7)];
  }
  for (const auto& [name, n] : types) EXPECT_EQ(n, 1) << name;
}

TEST(DiagJsonTest, ExceptionCodesByNumberAndNoBusyShareForAnUnsharedLine) {
  const auto t0 = Diagnostics::Clock::time_point(1h);
  Diagnostics d(t0);
  d.Request({1, 10, false, "illegal data address", 4, -1}, t0 + 1s);
  // Code 77 is beyond the table, so it is counted under "other".
  d.Request({1, 10, false, "unknown exception code (77)", 4, -1}, t0 + 1s);
  core::JsonWriter w;
  WriteDiag(w, d.Take(t0 + 2s));
  std::string json = w.take();
  EXPECT_NE(json.find("\"exceptionsByCode\":{\"2\":1,\"other\":1}"), std::string::npos) << json;
  // d was never given a description, so the gateway's line is not shared and the JSON writes null
  // rather than 0.
  EXPECT_NE(json.find("\"busyShare\":null"), std::string::npos);  // a line not described as shared
}

}  // namespace
}  // namespace velmora::diag
