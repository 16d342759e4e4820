// Applying templates to devices on a real configuration file: what a new device gets, what the
// two kinds of sync add and keep, and that a failure or a concurrent sync never leaves a device
// half-written or with a parameter twice.
#include "library/apply.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "tests/support/process.h"

namespace velmora::library {
namespace {

// Builds a template parameter on a holding register: readable and writable, enabled, scale 1, with
// a name derived from its key. DeviceID stays unset, so tests that insert one by hand set it
// themselves.
Parameter tplParam(const std::string& pkey, int32_t address) {
  Parameter p;
  p.PKey = pkey;
  p.Name = "name of " + pkey;
  p.RegType = RegKind::Holding;
  p.Address = address;
  p.Access = AccessKind::RW;
  p.Widget = "number";
  p.Scale = 1;
  p.Enabled = true;
  return p;
}

// Every template made here has the id "boiler". CreateFromTemplate stores it as the device's
// TemplateID, and SyncDevicesByTemplate picks devices by it, as the device bound to "other" shows.
// Its poll of 0 is not what the device gets: the first test expects 5 seconds.
Template tpl(std::vector<Parameter> params) {
  Template t;
  t.ID = "boiler";
  t.Name = "Котёл";
  t.Type = "generic";
  t.Icon = "fire";
  t.PollSeconds = 0;
  t.Params = std::move(params);
  return t;
}

// Each test opens a fresh store on a file in its own temporary directory and creates one gateway,
// which every device is bound to.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = core::OpenStore(dir_.file("velmora.db"));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    store_ = std::move(*s);
    Gateway g;
    g.Name = "gw";
    g.Host = "127.0.0.1";
    g.Port = 502;
    gw_ = *store_->CreateGateway(g);
  }

  // Creates a device with no name and no prefix. On failure it records a failed expectation and
  // returns 0, so the test can go on to its other checks.
  int64_t create(const Template& t, int32_t slave) {
    auto id = CreateFromTemplate(*store_, t, gw_, "", slave, "");
    EXPECT_TRUE(id.has_value()) << id.error().text;
    return id.value_or(0);
  }

  // Indexes the device's parameters by pkey. A repeated key would collapse to one entry, so the
  // concurrency test counts ListParams rows and distinct keys separately instead.
  std::map<std::string, Parameter> byKey(int64_t device) {
    std::map<std::string, Parameter> out;
    auto params = store_->ListParams(device).value();
    for (Parameter& p : params) out[p.PKey] = p;
    return out;
  }

  // A second connection to the file, for arranging rules and counting rows.
  core::sqlite::Database& raw() {
    if (!raw_) {
      auto db = core::sqlite::Database::Open(dir_.file("velmora.db"));
      EXPECT_TRUE(db.has_value());
      raw_ = std::move(*db);
    }
    return *raw_;
  }

  void exec(const std::string& sql) { ASSERT_TRUE(raw().Exec(sql).has_value()) << sql; }

  int64_t count(const std::string& table) {
    auto s = raw().Prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(s && s->Step().value_or(false));
    return s ? s->Int(0) : -1;
  }

  velmora::testing::TempDir dir_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<core::sqlite::Database> raw_;
  int64_t gw_ = 0;
};

TEST_F(ApplyTest, CreateMakesTheBoundDeviceWithTheTemplateParametersInOrder) {
  Parameter withTopic = tplParam("b", 2);
  withTopic.MqttTopic = "x/y";
  withTopic.CommandTopic = "x/y/set";
  withTopic.Sort = 40;
  Template t = tpl({tplParam("a", 1), withTopic});

  // Slave 0 comes back as 1 and poll 0 as 5 seconds. This device gets sort 1 as the first device,
  // and the second one below gets 2.
  int64_t first = create(t, 0);
  auto d = store_->GetDevice(first);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->GatewayID, gw_);
  EXPECT_EQ(d->Name, "Котёл");
  EXPECT_EQ(d->Type, "generic");
  EXPECT_EQ(d->Icon, "fire");
  EXPECT_EQ(d->SlaveID, 1);
  EXPECT_EQ(d->PollSeconds, 5);
  EXPECT_EQ(d->TemplateID, "boiler");
  EXPECT_TRUE(d->Enabled);
  EXPECT_EQ(d->Sort, 1);
  ASSERT_EQ(d->Params.size(), 2u);
  // Template sorts and topics are not copied. "b" had sort 40 and two topics, yet each parameter
  // gets its position as sort, empty topics and retain on.
  for (int i = 0; i < 2; ++i) {
    const Parameter& p = d->Params[i];
    EXPECT_EQ(p.PKey, i == 0 ? "a" : "b");
    EXPECT_EQ(p.Sort, i);
    EXPECT_EQ(p.MqttTopic, "");
    EXPECT_EQ(p.CommandTopic, "");
    EXPECT_TRUE(p.retain());
    EXPECT_TRUE(p.Enabled);
  }

  auto named = CreateFromTemplate(*store_, t, gw_, "Котёл в подвале", 7, "boiler1");
  ASSERT_TRUE(named.has_value());
  auto second = store_->GetDevice(*named).value();
  EXPECT_EQ(second.Name, "Котёл в подвале");
  EXPECT_EQ(second.SlaveID, 7);
  EXPECT_EQ(second.MqttPrefix, "boiler1");
  EXPECT_EQ(second.Sort, 2);
}

TEST_F(ApplyTest, CreateOnAMissingGatewayFailsAndWritesNothing) {
  // Gateway id 100 above the only one created refers to no gateway. The empty tables show that no
  // device row is left behind.
  auto id = CreateFromTemplate(*store_, tpl({tplParam("a", 1)}), gw_ + 100, "", 1, "");
  EXPECT_FALSE(id.has_value());
  EXPECT_EQ(count("devices"), 0);
  EXPECT_EQ(count("parameters"), 0);
}

TEST_F(ApplyTest, PlainSyncAddsOnlyMissingKeysAfterTheHighestSortAndChangesNothing) {
  int64_t dev = create(tpl({tplParam("a", 1), tplParam("b", 2)}), 1);
  // "b" is renamed and moved to register 99, to show that a plain sync leaves existing rows as the
  // user set them.
  Parameter mine = byKey(dev)["b"];
  mine.Name = "моё имя";
  mine.Address = 99;
  ASSERT_TRUE(store_->UpdateParam(mine).has_value());
  Parameter byHand = tplParam("extra", 50);
  byHand.DeviceID = dev;
  byHand.Sort = 10;
  ASSERT_TRUE(store_->CreateParam(byHand).has_value());

  // "a" and "b" already exist and the empty pkey is skipped, so 2 keys are added. The highest sort
  // on the device is the hand-made 10, so "c" gets 11 and "d" gets 12.
  Template v2 = tpl({tplParam("a", 1), tplParam("b", 2), tplParam("c", 3), tplParam("", 4), tplParam("d", 5)});
  auto added = SyncDeviceFromTemplate(*store_, dev, v2);
  ASSERT_TRUE(added.has_value()) << added.error().text;
  EXPECT_EQ(*added, 2);

  auto now = byKey(dev);
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now["c"].Sort, 11);
  EXPECT_EQ(now["d"].Sort, 12);
  EXPECT_EQ(now["b"].Name, "моё имя");
  EXPECT_EQ(now["b"].Address, 99);
  EXPECT_EQ(now["extra"].Address, 50);

  // A second sync with the same template has nothing left to add.
  EXPECT_EQ(SyncDeviceFromTemplate(*store_, dev, v2).value_or(-1), 0);
}

TEST_F(ApplyTest, SyncByTemplateTouchesOnlyBoundDevicesAndCountsThoseThatGained) {
  Template v1 = tpl({tplParam("a", 1)});
  Template v2 = tpl({tplParam("a", 1), tplParam("b", 2), tplParam("c", 3)});
  int64_t old1 = create(v1, 1);
  int64_t old2 = create(v1, 2);
  int64_t current = create(v2, 3);
  Template other = v1;
  other.ID = "other";
  int64_t foreign = create(other, 4);

  // old1 and old2 each gain "b" and "c", 4 parameters in all. current already has all three keys,
  // so only 2 devices are counted, and foreign, bound to "other", keeps its single parameter.
  auto counts = SyncDevicesByTemplate(*store_, v2);
  ASSERT_TRUE(counts.has_value()) << counts.error().text;
  EXPECT_EQ(counts->devices, 2);
  EXPECT_EQ(counts->added, 4);
  EXPECT_EQ(byKey(old1).size(), 3u);
  EXPECT_EQ(byKey(old2).size(), 3u);
  EXPECT_EQ(byKey(current).size(), 3u);
  EXPECT_EQ(byKey(foreign).size(), 1u);
}

TEST_F(ApplyTest, FullRefreshRewritesTheRegisterMapAndKeepsWhatTheUserSet) {
  int64_t dev = create(tpl({tplParam("a", 1), tplParam("b", 2)}), 1);
  // Many fields of "a" are changed. The checks below split them into those the device keeps and
  // those the refresh restores.
  Parameter a = byKey(dev)["a"];
  a.Name = "Подача";
  a.MqttTopic = "boiler/flow";
  a.CommandTopic = "boiler/flow/set";
  a.MqttBoolStyle = "onoff";
  a.MqttRetain = false;
  a.Enabled = false;
  a.PollSeconds = 30;
  a.Sort = 7;
  a.Address = 500;
  a.Scale = 3;
  a.Widget = "slider";
  a.Unit = "bar";
  ASSERT_TRUE(store_->UpdateParam(a).has_value());
  Parameter byHand = tplParam("extra", 50);
  byHand.DeviceID = dev;
  ASSERT_TRUE(store_->CreateParam(byHand).has_value());

  Parameter newA = tplParam("a", 10);
  newA.Scale = 0.1;
  newA.Unit = "°C";
  newA.Widget = "select";
  newA.Enum = std::vector<EnumOpt>{{0, "Выкл"}, {1, "Вкл"}};
  newA.PollSeconds = 60;
  // The new template moves "a" to register 10 with a new scale, unit, widget, options and poll. It
  // keeps "b" as it was and adds "c".
  auto counts = RefreshDeviceFromTemplate(*store_, dev, tpl({newA, tplParam("b", 2), tplParam("c", 3)}));
  ASSERT_TRUE(counts.has_value()) << counts.error().text;
  EXPECT_EQ(counts->added, 1);
  EXPECT_EQ(counts->updated, 1);  // "b" already held the template's values

  auto now = byKey(dev);
  const Parameter& got = now["a"];
  // The same id shows the row was updated in place rather than replaced.
  EXPECT_EQ(got.ID, a.ID);
  // Kept from the device.
  EXPECT_EQ(got.Name, "Подача");
  EXPECT_EQ(got.MqttTopic, "boiler/flow");
  EXPECT_EQ(got.CommandTopic, "boiler/flow/set");
  EXPECT_EQ(got.MqttBoolStyle, "onoff");
  EXPECT_FALSE(got.retain());
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.PollSeconds, 30);
  EXPECT_EQ(got.Sort, 7);
  // Restored from the template.
  EXPECT_EQ(got.Address, 10);
  EXPECT_DOUBLE_EQ(got.Scale, 0.1);
  EXPECT_EQ(got.Unit, "°C");
  EXPECT_EQ(got.Widget, "select");
  ASSERT_TRUE(got.Enum.has_value());
  EXPECT_EQ(got.Enum->size(), 2u);
  // The new key goes after the highest sort (7); the hand-made one is left alone.
  EXPECT_EQ(now["c"].Sort, 8);
  EXPECT_EQ(now["extra"].Address, 50);
}

// The page tells "nothing changed" from these counts, so a rewrite to the same values is none.
TEST_F(ApplyTest, FullRefreshCountsOnlyRowsWhoseValuesChange) {
  const std::vector<Parameter> base{tplParam("a", 1), tplParam("b", 2)};
  auto with = [&](const std::function<void(std::vector<Parameter>&)>& change) {
    std::vector<Parameter> params = base;
    change(params);
    return tpl(params);
  };
  struct Case {
    const char* what;
    Template next;
    int added, updated;
  } cases[] = {
      {"the same template", tpl(base), 0, 0},
      // Fields the device keeps as its own do not reach it, so they change nothing.
      {"only kept fields differ", with([](auto& ps) {
         ps[0].Name = "Другое имя";
         ps[0].PollSeconds = 30;
         ps[1].Enabled = false;
       }), 0, 0},
      {"one scale", with([](auto& ps) { ps[1].Scale = 0.1; }), 0, 1},
      {"an option list where there was none", with([](auto& ps) { ps[0].Enum = std::vector<EnumOpt>{{1, "Вкл"}}; }), 0, 1},
      {"a new key and a moved register", with([](auto& ps) {
         ps[0].Address = 40;
         ps.push_back(tplParam("c", 3));
       }), 1, 1},
  };
  for (const Case& c : cases) {
    int64_t dev = create(tpl(base), 1);
    auto first = RefreshDeviceFromTemplate(*store_, dev, c.next);
    ASSERT_TRUE(first.has_value()) << c.what << ": " << first.error().text;
    EXPECT_EQ(first->added, c.added) << c.what;
    EXPECT_EQ(first->updated, c.updated) << c.what;
    // Repeating the same refresh must report no work: only rows whose values change are counted.
    auto again = RefreshDeviceFromTemplate(*store_, dev, c.next);
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_EQ(again->added + again->updated, 0) << c.what << ": a second refresh finds nothing to do";
    ASSERT_TRUE(store_->DeleteDevice(dev).has_value());
  }
}

// A database rule that refuses one pkey stands in for any failing statement part-way.
TEST_F(ApplyTest, AFailurePartWayLeavesNothingWritten) {
  Template v1 = tpl({tplParam("a", 1)});
  int64_t d1 = create(v1, 1);
  int64_t d2 = create(v1, 2);
  // The trigger refuses "boom" only for device ids from d2 upward. A device made by create gets a
  // larger id, d2 is refused directly, and d1 stays below the limit.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON parameters WHEN NEW.pkey = 'boom' AND NEW.device_id >= " +
       std::to_string(d2) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // "a" moved to register 77 comes first in the template, so a refresh can rewrite it before
  // reaching "boom". The address checks below show that such writes are undone too.
  Parameter changedA = tplParam("a", 77);
  Template bad = tpl({changedA, tplParam("ok", 2), tplParam("boom", 3)});
  // Baselines are taken after the trigger exists and before any case runs, so every case is
  // compared with the same state.
  const int64_t devices = count("devices");
  const int64_t params = count("parameters");

  struct Case {
    const char* what;
    std::function<bool()> run;
  } cases[] = {
      {"create", [&] { return CreateFromTemplate(*store_, bad, gw_, "", 9, "").has_value(); }},
      {"sync", [&] { return SyncDeviceFromTemplate(*store_, d2, bad).has_value(); }},
      {"refresh", [&] { return RefreshDeviceFromTemplate(*store_, d2, bad).has_value(); }},
      {"sync by template", [&] { return SyncDevicesByTemplate(*store_, bad).has_value(); }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.run()) << c.what;
    EXPECT_EQ(count("devices"), devices) << c.what;
    // In sync by template, the trigger accepts d1's inserts whatever order the devices are handled
    // in. An unchanged count here therefore shows that the whole batch was undone, not only d2's
    // part.
    EXPECT_EQ(count("parameters"), params) << c.what;
    EXPECT_EQ(byKey(d1)["a"].Address, 1) << c.what;
    EXPECT_EQ(byKey(d2)["a"].Address, 1) << c.what;
  }
}

TEST_F(ApplyTest, ConcurrentSyncsOfOneDeviceAddEachParameterOnce) {
  std::vector<Parameter> more{tplParam("a", 1)};
  // v2 has "a" plus 30 new keys, p0 to p29 on registers 10 to 39, so each round must add exactly
  // 30.
  for (int i = 0; i < 30; ++i) more.push_back(tplParam("p" + std::to_string(i), 10 + i));
  const Template v2 = tpl(more);

  // Threads of one handle take turns on its mutex and seldom overlap; a second handle on the
  // same file makes them truly concurrent, as the transaction must hold against either.
  auto other = core::OpenStore(dir_.file("velmora.db"));
  ASSERT_TRUE(other.has_value());
  core::Store* handles[] = {store_.get(), other->get()};

  // Several rounds on fresh devices, because one round may happen not to overlap.
  constexpr int kRounds = 3;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    int64_t dev = create(tpl({tplParam("a", 1)}), round + 1);
    std::atomic<int> ready{0};
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Every thread counts itself in and spins until all six have done so, so their syncs start
        // together.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        // Plain syncs and full refreshes mixed: both add what is missing.
        core::Store& store = *handles[i % 2];
        // Threads 0, 1, 3 and 4 sync, and threads 2 and 5 refresh. Even threads use the first
        // handle and odd threads the second.
        if (i % 3 != 2) {
          auto n = SyncDeviceFromTemplate(store, dev, v2);
          // A failed ASSERT here returns only from this thread's lambda; gtest still records the
          // failure for the test.
          ASSERT_TRUE(n.has_value()) << n.error().text;
          added += *n;
        } else {
          auto n = RefreshDeviceFromTemplate(store, dev, v2);
          ASSERT_TRUE(n.has_value()) << n.error().text;
          added += n->added;
        }
      });
    }
    for (auto& t : threads) t.join();

    // The added counts summed over all threads must be exactly 30, so no key was reported by two
    // threads. The 31 rows with 31 distinct keys show that none was inserted twice.
    EXPECT_EQ(added.load(), 30) << "round " << round;
    auto params = store_->ListParams(dev).value();
    std::set<std::string> keys;
    for (const Parameter& p : params) keys.insert(p.PKey);
    EXPECT_EQ(params.size(), 31u) << "round " << round;
    EXPECT_EQ(keys.size(), 31u) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora::library
