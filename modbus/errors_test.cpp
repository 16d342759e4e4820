/*
 * Checks that the fault texts keep the classification the poller makes from text alone. It also
 * checks that exception codes get their names and that connection losses never look device-level.
 * Finally, it checks that every error text gives back its fault and exception code.
 */
#include "modbus/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace velmora::modbus {
namespace {

// The poller's rule: a text containing one of these markers is a failure of one device.
bool classifiedDeviceLevel(const std::string& text) {
  // Any marker found anywhere in the text makes it device-level, so a connection-level text must
  // contain none of these substrings, even inside appended detail.
  static const char* kMarkers[] = {"timed out", "timeout",  "illegal",        "device busy", "device failure",
                                   "acknowledge", "parity", "gateway",        "bad crc",     "short frame",
                                   "protocol error", "unit id", "exception", "not enough",  "too many"};
  for (const char* m : kMarkers) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

TEST(ErrorsTest, EveryFaultTextIsClassifiedAsItsKindSays) {
  for (int i = 0; i <= static_cast<int>(Fault::NotOpen); ++i) {
    auto fault = static_cast<Fault>(i);
    std::string text(FaultText(fault));
    EXPECT_EQ(classifiedDeviceLevel(text), DeviceLevel(fault)) << text;
    // The detail "got 3, want 1" contains no marker, so this checks that an appended detail leaves
    // the classification unchanged.
    EXPECT_EQ(classifiedDeviceLevel(FaultError(fault, "got 3, want 1").text), DeviceLevel(fault)) << text;
  }
}

TEST(ErrorsTest, ExceptionCodesHaveTheirNames) {
  const std::pair<uint8_t, const char*> cases[] = {
      {1, "illegal function"},       {2, "illegal data address"},   {3, "illegal data value"},
      {4, "server device failure"},  {5, "request acknowledged"},   {6, "server device busy"},
      {8, "memory parity error"},    {10, "gateway path unavailable"},
      {11, "gateway target device failed to respond"},              {7, "unknown exception code (7)"},
      {0x20, "unknown exception code (32)"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(ExceptionError(code).text, text);
    EXPECT_TRUE(classifiedDeviceLevel(ExceptionError(code).text));
  }
}

TEST(ErrorsTest, ConnectionLossIsNeverDeviceLevel) {
  // EIO and ENETDOWN go through SystemText, so this also requires the system's own wording of
  // those errors to contain no marker.
  for (int err : {ECONNRESET, EPIPE, EIO, ENETDOWN}) {
    auto text = IoError("read", err).text;
    EXPECT_FALSE(classifiedDeviceLevel(text)) << text;
  }
  EXPECT_EQ(IoError("read", ECONNRESET).text, "connection reset by peer");
  EXPECT_EQ(IoError("write", EPIPE).text, "broken pipe");
}

TEST(ErrorsTest, ErrorTextsGiveBackTheirFaultAndExceptionCode) {
  for (int i = 0; i <= static_cast<int>(Fault::NotOpen); ++i) {
    auto fault = static_cast<Fault>(i);
    EXPECT_EQ(FaultOf(FaultError(fault, "detail").text), fault) << FaultText(fault);
  }
  // Starts at 1 because code 0 has no row and ExceptionCodeOf uses 0 to mean "not an exception
  // answer".
  for (int code = 1; code <= 255; ++code) EXPECT_EQ(ExceptionCodeOf(ExceptionError(static_cast<uint8_t>(code)).text), code);
  EXPECT_EQ(FaultOf(IoError("read", EIO).text), std::nullopt);
  EXPECT_EQ(ExceptionCodeOf("request timed out"), 0);
  // 999 exceeds one byte, so the parse gives up and returns 0 rather than a truncated code.
  EXPECT_EQ(ExceptionCodeOf("unknown exception code (999)"), 0);
}

}  // namespace
}  // namespace velmora::modbus
