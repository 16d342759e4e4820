/*
 * Checks that each scheme fills the right Endpoint fields, including bracketed and bare IPv6
 * hosts. It also checks that malformed addresses fail with an error that quotes the address.
 */
#include "modbus/url.h"

#include <gtest/gtest.h>

namespace velmora::modbus {
namespace {

TEST(UrlTest, ParsesTheThreeSchemes) {
  auto rtu = ParseURL("rtu:///dev/ttyUSB0");
  ASSERT_TRUE(rtu);
  EXPECT_EQ(rtu->scheme, Scheme::Rtu);
  EXPECT_EQ(rtu->device, "/dev/ttyUSB0");
  auto tcp = ParseURL("tcp://192.168.1.10:502");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->scheme, Scheme::Tcp);
  EXPECT_EQ(tcp->host, "192.168.1.10");
  EXPECT_EQ(tcp->port, 502);
  auto over = ParseURL("rtuovertcp://gw.local:4001");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->scheme, Scheme::RtuOverTcp);
  EXPECT_EQ(over->host, "gw.local");
  auto v6 = ParseURL("tcp://[::1]:1502");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  // The bare form parses because the port is split off at the last colon.
  EXPECT_EQ(ParseURL("tcp://::1:1502")->host, "::1");
}

TEST(UrlTest, RejectsMalformedAddresses) {
  for (const char* url : {"udp://1.2.3.4:502", "1.2.3.4:502", "rtu://", "tcp://host", "tcp://:502", "tcp://h:0",
                          "tcp://h:65536", "tcp://h:50x", "tcp://h:", "rtuovertcp://h:-1"}) {
    auto r = ParseURL(url);
    ASSERT_FALSE(r.has_value()) << url;
    // Each error must contain the full address it was given.
    EXPECT_NE(r.error().text.find(url), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace velmora::modbus
