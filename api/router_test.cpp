/*
 * Tests routing through a small table and the forms parseID accepts. Each handler in the table
 * echoes its name and first wildcard value, and the fallback answers "static". The cases check
 * literal-over-wildcard choice, HEAD as GET, unknown methods going to the fallback, trailing
 * slashes, queries and percent escapes.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/respond.h"

namespace velmora::api {
namespace {

// Each route answers with its own name and the wildcard it saw.
Router tableRouter() {
  Router r;
  // Each handler captures its own copy of the name and appends ":value" only when the route has a
  // wildcard.
  auto named = [](std::string name) {
    return [name](const httplib::Request&, httplib::Response& res, const RouteParams& p) {
      res.status = 200;
      res.body = name + (p.values.empty() ? "" : ":" + p.values.front());
    };
  };
  r.Handle("GET", "/api/devices/{id}", named("getDevice"));
  r.Handle("PUT", "/api/devices/{id}", named("updateDevice"));
  // This route is registered after the wildcard route on the same path, yet still wins for
  // "order". That shows registration order does not affect the choice.
  r.Handle("PUT", "/api/devices/order", named("reorderDevices"));
  r.Handle("PUT", "/api/devices/{id}/params/order", named("reorderParams"));
  r.Handle("GET", "/api/gateways", named("listGateways"));
  r.Handle("GET", "/api/version", named("version"));
  r.Fallback([](const httplib::Request&, httplib::Response& res, const RouteParams&) {
    res.status = 404;
    res.body = "static";
  });
  return r;
}

TEST(Router, PatternRules) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"PUT", "/api/devices/order", "reorderDevices"},
      {"PUT", "/api/devices/7", "updateDevice:7"},
      {"GET", "/api/devices/order", "getDevice:order"},
      {"HEAD", "/api/version", "version"},
      {"POST", "/api/version", "static"},
      {"DELETE", "/api/gateways", "static"},
      {"GET", "/api/gateways/", "static"},
      {"GET", "/api/devices/", "static"},
      {"GET", "/api/devices/1/extra", "static"},
      {"PUT", "/api/devices/5/params/order", "reorderParams:5"},
      {"GET", "/api/gateways?x=1", "listGateways"},
      {"GET", "/api/devices/%6F%72der", "getDevice:order"},
      {"GET", "/api/devices/a%2Fb", "getDevice:a/b"},
      {"GET", "/api/devices/%zz", "static"},
      {"GET", "/", "static"},
  };
  // A GET of "/api/devices/order" reaches getDevice because no GET literal exists, and a POST of
  // "/api/version" falls to "static" rather than a 405.
  Router r = tableRouter();
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.target = c.target;
    // Dispatch reads target first, so a percent escape is decoded by the router itself.
    req.path = c.target;
    httplib::Response res;
    r.Dispatch(req, res);
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.target;
  }
}

// The table covers the edges of parseID. INT64_MAX is accepted and one more is refused. A leading
// space, a hexadecimal prefix, a decimal point, a lone sign and a doubled sign are all refused.
TEST(PathID, Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"7", true, 7},
      {"+7", true, 7},
      {"-3", true, -3},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"abc", false, 0},
      {" 1", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    auto id = parseID(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (c.ok && id) {
      EXPECT_EQ(*id, c.value) << c.text;
    }
    if (!id) {
      // Every refused form carries the same bad-id text.
      EXPECT_EQ(id.error().text, "неверный id");
    }
  }
}

}  // namespace
}  // namespace velmora::api
