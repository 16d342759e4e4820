#include "mqtt/availability.h"

#include <gtest/gtest.h>

namespace velmora::mqtt {
namespace {

TEST(DeviceOnline, AnyAnsweredPolledParameterKeepsTheDeviceOnline) {
  Device d;
  d.ID = 3;
  for (int64_t id : {1, 2, 3, 4}) {
    Parameter p;
    p.ID = id;
    p.Enabled = id != 4;
    p.ReadOnce = id == 3;
    d.Params.push_back(p);
  }
  using Reads = std::map<int64_t, bool>;
  struct Case {
    const char* what;
    Reads reads;
    std::optional<bool> online;
  };
  const Case cases[] = {
      {"nothing read yet", {}, std::nullopt},
      {"one register never answers, another does", {{1, true}, {2, false}}, true},
      {"every polled parameter unanswered", {{1, false}, {2, false}}, false},
      // Read once per connection: its old answer says nothing once the polled ones go silent.
      {"silent but for a read-once parameter", {{1, false}, {2, false}, {3, true}}, false},
      {"only the read-once parameter known", {{3, true}}, true},
      // A disabled or deleted parameter's old answer counts no more than a read-once one.
      {"silent but for a disabled and a deleted parameter", {{1, false}, {4, true}, {9, true}}, false},
      // The gateway lost its connection before anything was read (parameter 0: all of them).
      {"gateway down before any read", {{0, false}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceOnline(d, c.reads), c.online) << c.what;
}

}  // namespace
}  // namespace velmora::mqtt
