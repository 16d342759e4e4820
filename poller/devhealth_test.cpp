#include "poller/devhealth.h"

#include <gtest/gtest.h>

namespace velmora::poller {
namespace {

TEST(DeviceSilent, OnlyFailuresWithoutTheDevicesOwnAnswer) {
  struct Case {
    const char* text;
    bool silent;
  };
  const Case cases[] = {
      {"request timed out", true},
      {"bad crc", true},
      {"connection reset by peer", true},
      {"gateway target device failed to respond", true},
      // The device answered: it is there, only this read is refused or does not decode.
      {"illegal data address", false},
      {"server device busy", false},
      {"нет данных", false},
      {"пустой ответ", false},
      // Write failures and texts that only begin like a fault say nothing of the next read.
      {"запись: request timed out", false},
      {"request timed outside", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceSilent(c.text), c.silent) << c.text;
}

}  // namespace
}  // namespace velmora::poller
