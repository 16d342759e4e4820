#include "api/http/server.h"

#include <gtest/gtest.h>

namespace velmora::api::http {
namespace {

TEST(BrowseURLTest, EveryListenAddressForm) {
  struct Case {
    const char* addr;
    const char* url;
  } cases[] = {
      {":8080", "http://localhost:8080"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"0.0.0.0:80", "http://localhost:80"},
      {"192.168.1.20:8080", "http://192.168.1.20:8080"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"[::]:8080", "http://localhost:8080"},
      {"::1:8080", "http://[::1]:8080"},
      {"bridge.lan:8080", "http://bridge.lan:8080"},
      {"localhost:9090", "http://localhost:9090"},
      {"8080", "http://8080"},
  };
  // The address is streamed into each failure so the case that failed is named.
  for (const Case& c : cases) EXPECT_EQ(BrowseURL(c.addr), c.url) << c.addr;
}

}  // namespace
}  // namespace velmora::api::http
