// Which due reads share a request: the merging rules as a table over one device's items.
#include <gtest/gtest.h>

#include "poller/batch.h"
#include "poller/runner.h"

namespace velmora::poller {
namespace {

// One item's address and quantity, in registers.
struct Reg {
  int address;
  int quantity;
};

// request lists item indexes in address order. For example, items {2,2},{0,1},{1,1} sort to
// indexes 1, 2, 0.
struct Case {
  const char* name;
  std::vector<Reg> regs;  // the due items, in list order
  int anchor;             // the item the scheduler picked
  BatchLimits limits;
  std::vector<int> request;  // the items of the anchor's request, by address
};

// A worked case is "a hole one wider than allowed". Item 0 ends at 1 and item 1 starts at 4. The
// gap of 3 exceeds the hole of 2, so item 1 opens a new request and the anchor 1 is read alone.
TEST(BatchTest, MergingRules) {
  const Case cases[] = {
      {"adjacent registers", {{0, 1}, {1, 1}, {2, 2}}, 0, {64, 0}, {0, 1, 2}},
      {"list order does not matter", {{2, 2}, {0, 1}, {1, 1}}, 0, {64, 0}, {1, 2, 0}},
      {"overlapping ranges", {{0, 2}, {1, 2}}, 1, {64, 0}, {0, 1}},
      {"the same register twice", {{5, 1}, {5, 1}}, 1, {64, 0}, {0, 1}},
      {"a one-register hole without leave", {{0, 1}, {2, 1}}, 0, {64, 0}, {0}},
      {"the hole allowed", {{0, 1}, {3, 1}}, 1, {64, 2}, {0, 1}},
      {"a hole one wider than allowed", {{0, 1}, {4, 1}}, 1, {64, 2}, {1}},
      {"the span reached exactly", {{0, 2}, {2, 2}}, 0, {4, 0}, {0, 1}},
      {"the span one short", {{0, 2}, {2, 2}, {4, 1}}, 2, {4, 0}, {2}},
      {"anchor in the second request", {{0, 2}, {2, 2}, {4, 1}, {5, 1}}, 3, {4, 0}, {2, 3}},
      {"an item wider than the span goes alone", {{0, 1}, {1, 10}, {11, 1}}, 1, {4, 0}, {1}},
      {"the neighbour of a wide item", {{0, 1}, {1, 10}, {11, 1}}, 0, {4, 0}, {0}},
      {"a 32-bit value inside the span", {{10, 2}, {12, 1}, {13, 2}}, 2, {125, 0}, {0, 1, 2}},
      {"the largest register span", {{0, 1}, {124, 1}}, 0, {125, 123}, {0, 1}},
      {"one past the largest span", {{0, 1}, {125, 1}}, 0, {125, 124}, {0}},
  };
  // A single Device for every item, so sameBatch never separates them and only addresses decide.
  Device dev;
  for (const Case& c : cases) {
    // All parameters are stored before any address is taken, so the pointers held by items stay
    // valid.
    std::vector<Parameter> pars;
    for (const Reg& r : c.regs) {
      Parameter p;
      p.RegType = RegKind::Holding;
      p.Address = r.address;
      p.Quantity = r.quantity;
      pars.push_back(p);
    }
    std::vector<pollItem> items;
    std::vector<int> all;
    for (const Parameter& p : pars) {
      all.push_back(static_cast<int>(items.size()));
      // batchAround reads only addresses and quantities, so the third value has no effect here.
      items.push_back({&dev, &p, 5});
    }
    EXPECT_EQ(batchAround(items, all, c.anchor, c.limits), c.request) << c.name;
  }
}

// Bit tables count 16 bits per register: span 64 gives 1024 bits and hole 2 gives 32.
TEST(BatchTest, LimitsPerTable) {
  Gateway gw;
  gw.BatchSpan = 64;
  gw.BatchHole = 2;
  struct Limit {
    RegKind table;
    int span, hole;
  };
  for (const Limit& l : {Limit{RegKind::Holding, 64, 2}, Limit{RegKind::Input, 64, 2},
                         Limit{RegKind::Coil, 1024, 32}, Limit{RegKind::Discrete, 1024, 32}}) {
    BatchLimits got = batchLimits(gw, l.table);
    EXPECT_EQ(got.span, l.span) << Name(l.table);
    EXPECT_EQ(got.hole, l.hole) << Name(l.table);
  }
  gw.BatchSpan = 125;
  // 125 × 16 is exactly the 2000-bit cap.
  EXPECT_EQ(batchLimits(gw, RegKind::Coil).span, 2000);  // the most bits one read may ask for
  gw.BatchSpan = 0;
  // A span of zero falls back to the default.
  EXPECT_EQ(batchLimits(gw, RegKind::Holding).span, kDefaultBatchSpan);
}

// Devices are compared by pointer and tables by RegType.
TEST(BatchTest, OnlyOneDeviceAndOneTableShareARequest) {
  Device a, b;
  Parameter h, i;
  h.RegType = RegKind::Holding;
  i.RegType = RegKind::Input;
  EXPECT_TRUE(sameBatch({&a, &h, 5}, {&a, &h, 1}));  // periods do not matter, only what is due
  EXPECT_FALSE(sameBatch({&a, &h, 5}, {&b, &h, 5}));
  EXPECT_FALSE(sameBatch({&a, &h, 5}, {&a, &i, 5}));
}

}  // namespace
}  // namespace velmora::poller
