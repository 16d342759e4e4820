/*
 * Each test gets a fresh store in its own temporary directory through the fixture, whose helpers
 * create gateways, devices and parameters with only the fields the test needs. The tests cover
 * file permissions and reopening, how open failures are classified, defaults filled in on write,
 * global device sort numbers, cascading deletes, reordering, the slave-id check and full field
 * round-trips. Some tests write or edit the file with the sqlite3 command-line tool through
 * std::system between two opens, to build old-schema rows and hand-edited rows the store itself
 * would never write.
 */
#include "core/store.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace velmora::core {
namespace {

using velmora::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  // A failing ASSERT here ends the test before its body runs, so no test body ever sees a null
  // store_.
  void SetUp() override {
    auto s = OpenStore(dir_.file("velmora.db"));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    store_ = std::move(*s);
  }

  // Only name, host and port are set; every other field takes the defaults CreateGateway applies
  // in place.
  int64_t gateway(const std::string& name = "gw") {
    Gateway g;
    g.Name = name;
    g.Host = "127.0.0.1";
    g.Port = 502;
    auto id = store_->CreateGateway(g);
    EXPECT_TRUE(id.has_value());
    return *id;
  }

  // A sort of 0 asks CreateDevice to pick the next global sort number; any other value is stored
  // as given.
  int64_t device(int64_t gw, int32_t slave = 1, int32_t sort = 0) {
    Device d;
    d.GatewayID = gw;
    d.Name = "dev";
    d.SlaveID = slave;
    d.Sort = sort;
    auto id = store_->CreateDevice(d);
    EXPECT_TRUE(id.has_value()) << id.error().text;
    return *id;
  }

  // Only the device and key are set, so the row gets the default sort 0 and default register
  // fields.
  int64_t param(int64_t dev, const std::string& key = "t") {
    Parameter p;
    p.DeviceID = dev;
    p.PKey = key;
    auto id = store_->CreateParam(p);
    EXPECT_TRUE(id.has_value()) << id.error().text;
    return *id;
  }

  // Declared before store_, so store_ is destroyed first, while its file's directory still exists.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NewFileIsOwnerOnlyAndReopensCleanly) {
  struct stat st{};
  ASSERT_EQ(stat(dir_.file("velmora.db").c_str(), &st), 0);
  // The mask keeps only the permission bits; a newly created file must be readable and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  gateway();
  // Close and reopen prove the gateway row reached the file, not just the open connection.
  ASSERT_TRUE(store_->Close().has_value());
  auto again = OpenStore(dir_.file("velmora.db"));
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ((*again)->ListGateways()->size(), 1u);
}

// Owner-only applies only when the file is created: a zero-length file that already exists opens
// as an empty database and keeps its 0640 mode.
TEST(StoreOpen, ExistingFileKeepsItsMode) {
  TempDir dir;
  velmora::testing::WriteFile(dir.file("a.db"), "");
  chmod(dir.file("a.db").c_str(), 0640);
  ASSERT_TRUE(OpenStore(dir.file("a.db")).has_value());
  struct stat st{};
  stat(dir.file("a.db").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StoreOpen, MissingDirectoryFails) {
  auto opened = OpenStore("/nonexistent-dir/x/velmora.db");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::Failed);  // not damage: setting it aside would not help
}

// What start-up sets aside: a file that is not a database, and one whose schema pages are
// broken. A sound file passes the integrity check.
TEST(StoreOpen, DamagedFilesFailAsDamage) {
  TempDir dir;
  // One page of text, so the file exists but its header is not a database header.
  velmora::testing::WriteFile(dir.file("text.db"), std::string(4096, 'x'));
  auto text = OpenStore(dir.file("text.db"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, ErrorKind::Damaged) << text.error().text;
  EXPECT_EQ(text.error().text, "file is not a database");

  {
    // A sound file made by the store itself: quick_check reports it with the empty text.
    auto made = OpenStore(dir.file("broken.db"));
    ASSERT_TRUE(made.has_value());
    auto quick = (*made)->QuickCheck();
    ASSERT_TRUE(quick.has_value()) << quick.error().text;
    EXPECT_EQ(*quick, "");
    ASSERT_TRUE((*made)->Close().has_value());
  }
  // The schema lives on page 1; garbage after its 100-byte file header breaks it.
  std::string bytes = velmora::testing::ReadFile(dir.file("broken.db"));
  // The overwrite below covers bytes 100 to 4095, so the file must be longer than that range.
  ASSERT_GT(bytes.size(), 4096u);
  // Bytes 0 to 99, the file header, stay intact, so the file still looks like a database and the
  // damage is found only when the schema is read.
  std::fill(bytes.begin() + 100, bytes.begin() + 4096, '\xff');
  velmora::testing::WriteFile(dir.file("broken.db"), bytes);
  auto broken = OpenStore(dir.file("broken.db"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::Damaged) << broken.error().text;
}

// None of the defaulted fields are set here; Enabled stays false because it is not among the
// fields the store fills in.
TEST_F(StoreTest, GatewayRoundTripWithDefaults) {
  Gateway g;
  g.Name = "A";
  g.Host = "192.168.1.50";
  g.Port = 502;
  auto id = store_->CreateGateway(g);
  ASSERT_TRUE(id);
  auto back = store_->GetGateway(*id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ConnType, ConnKind::Tcp);
  EXPECT_EQ(back->Baud, 9600);
  EXPECT_EQ(back->GapMs, 50);
  EXPECT_FALSE(back->Enabled);
  EXPECT_EQ(store_->GetGateway(999).error().kind, ErrorKind::NotFound);
}

// Trace: first device, sort 0, becomes 1; the second keeps its 7; the third, sort 0 on the other
// gateway, becomes 8, one past the highest sort of any gateway; the fourth keeps its 3. Read in
// sort order that gives 1, 3, 7, 8.
TEST_F(StoreTest, DeviceSortNumbering) {
  int64_t gw1 = gateway(), gw2 = gateway("b");
  int64_t first = device(gw1);
  EXPECT_EQ(store_->GetDevice(first)->Sort, 1);
  device(gw1, 2, 7);
  int64_t next = device(gw2, 3);
  EXPECT_EQ(store_->GetDevice(next)->Sort, 8);  // global across gateways
  int64_t kept = device(gw2, 4, 3);
  EXPECT_EQ(store_->GetDevice(kept)->Sort, 3);
  EXPECT_EQ(store_->DeviceGateway(kept), gw2);
  auto all = store_->ListAllDevices();
  ASSERT_TRUE(all);
  std::vector<int32_t> sorts;
  for (const auto& d : *all) sorts.push_back(d.Sort);
  EXPECT_EQ(sorts, (std::vector<int32_t>{1, 3, 7, 8}));
}

// Deleting the gateway removes its device and that device's parameter through the schema's
// cascade, with no store code deleting them one by one.
TEST_F(StoreTest, CascadeDeletes) {
  int64_t gw = gateway();
  int64_t dev = device(gw);
  int64_t p = param(dev);
  ASSERT_TRUE(store_->DeleteGateway(gw));
  EXPECT_EQ(store_->GetDevice(dev).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(store_->DeviceGateway(dev).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(store_->GetParam(p).error().kind, ErrorKind::NotFound);
}

// Creating under a missing parent fails on the foreign key. Updating, deleting or renaming a
// missing id succeeds, so those calls give no NotFound.
TEST_F(StoreTest, ForeignKeysAndMissingIds) {
  Parameter p;
  p.DeviceID = 4242;
  EXPECT_FALSE(store_->CreateParam(p).has_value());
  Device d;
  d.GatewayID = 4242;
  EXPECT_FALSE(store_->CreateDevice(d).has_value());
  Parameter missing;
  missing.ID = 777;
  EXPECT_TRUE(store_->UpdateParam(missing).has_value());
  EXPECT_TRUE(store_->DeleteParam(777).has_value());
  EXPECT_TRUE(store_->RenameDevice(777, "x").has_value());
}

// Devices a, b and c get sorts 1, 2 and 3 when created. The listed ids take 1, 2, … in list order,
// c becoming 1 and a becoming 2; the unknown 9999 changes nothing, and unlisted b keeps 2, so a
// and b now share a sort.
TEST_F(StoreTest, Reorder) {
  int64_t gw = gateway();
  int64_t a = device(gw, 1), b = device(gw, 2), c = device(gw, 3);
  ASSERT_TRUE(store_->ReorderDevices({c, a, 9999}));
  EXPECT_EQ(store_->GetDevice(c)->Sort, 1);
  EXPECT_EQ(store_->GetDevice(a)->Sort, 2);
  EXPECT_EQ(store_->GetDevice(b)->Sort, 2);  // not listed: keeps its sort

  int64_t other = device(gw, 4);
  int64_t p1 = param(a, "x"), p2 = param(a, "y"), foreign = param(other, "z");
  // The foreign parameter belongs to another device, so reordering device a does not touch it; it
  // keeps sort 0, the sort every new parameter starts with.
  ASSERT_TRUE(store_->ReorderParams(a, {p2, p1, foreign}));
  auto params = store_->ListParams(a);
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[0].ID, p2);
  EXPECT_EQ(store_->GetParam(foreign)->Sort, 0);
}

// The excluded id is the device being edited; once a second device on the same gateway holds slave
// 3, the id is taken even with d excluded. CreateDevice itself lets the duplicate in.
TEST_F(StoreTest, SlaveIDTaken) {
  int64_t gw = gateway(), other = gateway("o");
  int64_t d = device(gw, 3);
  EXPECT_TRUE(*store_->SlaveIDTaken(gw, 3, 0));
  EXPECT_FALSE(*store_->SlaveIDTaken(gw, 3, d));
  EXPECT_FALSE(*store_->SlaveIDTaken(other, 3, 0));
  device(gw, 3);
  EXPECT_TRUE(*store_->SlaveIDTaken(gw, 3, d));
}

// Values near the ends of their types, negative numbers, and enum texts with Cyrillic letters and
// markup characters must all come back exactly as written.
TEST_F(StoreTest, ParameterFieldsRoundTrip) {
  int64_t dev = device(gateway());
  Parameter p;
  p.DeviceID = dev;
  p.PKey = "mode";
  p.RegType = RegKind::Holding;
  p.Address = 40001;
  p.BitMask = 0xFF00;
  p.BitShift = 8;
  p.HasInvalidValue = true;
  p.InvalidValue = 0x7FFF;
  p.Scale = 0.1;
  p.Offset = -3.5;
  p.WriteOn = 0xFFFF;
  p.WriteOff = 1;
  p.Access = AccessKind::RW;
  p.Widget = "select";
  p.Enum = std::vector<EnumOpt>{{0, "выкл"}, {1.5, "<a&b>"}};
  p.MqttRetain = false;
  p.ReadOnce = true;
  p.MqttBoolStyle = "onoff";
  p.PollSeconds = -1;
  auto id = store_->CreateParam(p);
  ASSERT_TRUE(id);
  auto back = store_->GetParam(*id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Address, 40001);
  EXPECT_EQ(back->BitMask, 0xFF00);
  EXPECT_EQ(back->InvalidValue, 0x7FFF);
  EXPECT_EQ(back->WriteOn, 0xFFFF);
  EXPECT_DOUBLE_EQ(back->Scale, 0.1);
  ASSERT_TRUE(back->Enum.has_value());
  ASSERT_EQ(back->Enum->size(), 2u);
  EXPECT_EQ((*back->Enum)[1].T, "<a&b>");
  EXPECT_EQ(back->MqttRetain, std::optional<bool>(false));
  EXPECT_TRUE(back->ReadOnce);
  EXPECT_EQ(back->Widget, "select");
  EXPECT_EQ(back->PollSeconds, -1);
}

// No enum list and an empty list are stored differently and read back differently; a parameter
// without MqttRetain reads back with true.
TEST_F(StoreTest, EnumAndRetainDefaults) {
  int64_t dev = device(gateway());
  Parameter none;
  none.DeviceID = dev;
  Parameter empty = none;
  empty.Enum = std::vector<EnumOpt>{};
  auto a = store_->CreateParam(none), b = store_->CreateParam(empty);
  EXPECT_FALSE(store_->GetParam(*a)->Enum.has_value());
  ASSERT_TRUE(store_->GetParam(*b)->Enum.has_value());
  EXPECT_TRUE(store_->GetParam(*b)->Enum->empty());
  EXPECT_EQ(store_->GetParam(*a)->MqttRetain, std::optional<bool>(true));
}

// A vocabulary column holding a name outside its vocabulary (a row edited by hand) fails the read
// like a value of the wrong kind; an empty text is the default.
TEST(StoreRows, VocabularyColumns) {
  // error is the exact read error expected; nullptr means the row reads and the column takes its
  // default.
  struct Case {
    const char* column;
    const char* stored;
    const char* error;  // nullptr = reads
  } cases[] = {
      {"reg_type", "", nullptr},
      {"data_type", "", nullptr},
      {"access", "", nullptr},
      {"reg_type", "Coil", R"(повреждена запись parameters id=1: в столбце reg_type неизвестное значение "Coil")"},
      {"data_type", "int64", R"(повреждена запись parameters id=1: в столбце data_type неизвестное значение "int64")"},
      {"access", "w", R"(повреждена запись parameters id=1: в столбце access неизвестное значение "w")"},
  };
  // Each case uses a new file; the first store lives in an inner block, so it is destroyed before
  // sqlite3 edits the file.
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.file("v.db");
    {
      auto store = OpenStore(path);
      ASSERT_TRUE(store.has_value());
      Gateway g;
      int64_t gw = *(*store)->CreateGateway(g);
      Device d;
      d.GatewayID = gw;
      Parameter p;
      // Values other than the column defaults, so a column read as its default can only come from
      // the edited empty text.
      p.RegType = RegKind::Input;
      p.DataType = DataKind::Int32;
      p.Access = AccessKind::RW;
      d.Params = {p};
      ASSERT_TRUE((*store)->CreateDevice(d).has_value());
    }
    // The UPDATE has no WHERE clause; it hits the file's single parameter row, which is id 1.
    std::string cmd = "sqlite3 '" + path + "' \"UPDATE parameters SET " + c.column + " = '" + c.stored + "'\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto store = OpenStore(path);
    ASSERT_TRUE(store.has_value());
    auto got = (*store)->GetParam(1);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.column << "=" << c.stored;
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Only the edited column falls back to its default (holding, uint16, r); the other two keep
    // the values written above.
    EXPECT_EQ(got->RegType, std::string_view(c.column) == "reg_type" ? RegKind::Holding : RegKind::Input);
    EXPECT_EQ(got->DataType, std::string_view(c.column) == "data_type" ? DataKind::Uint16 : DataKind::Int32);
    EXPECT_EQ(got->Access, std::string_view(c.column) == "access" ? AccessKind::R : AccessKind::RW);
  }
}

TEST_F(StoreTest, MQTTConfigDefaults) {
  // Read before anything is saved: the defaults come back even though the settings row has not
  // been written yet.
  auto initial = store_->GetMQTTConfig();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->Port, 1883);
  EXPECT_EQ(initial->ClientID, "velmora-bridge");
  EXPECT_FALSE(initial->Enabled);
  MQTTConfig c;
  c.Host = "broker";
  c.Password = "secret";
  // Port 0 and an empty client id are replaced on save, so the defaults read back; the password is
  // stored as given.
  ASSERT_TRUE(store_->SaveMQTTConfig(c));
  auto back = store_->GetMQTTConfig();
  EXPECT_EQ(back->Port, 1883);
  EXPECT_EQ(back->ClientID, "velmora-bridge");
  EXPECT_EQ(back->Password, "secret");
}

TEST_F(StoreTest, TransactionRollsBackEverything) {
  int64_t gw = gateway();
  // The device is created through the store inside the body; the recursive mutex lets the same
  // thread lock again. The body's error rolls that insert back.
  auto st = store_->InTransaction([&]() -> Status {
    device(gw, 5);
    return Fail("stop");
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(store_->ListDevices(gw)->empty());
}

// A file made by the first release: no added parameter columns, no gateways.conn_type.
TEST(StoreUpgrade, OldSchemaIsMigrated) {
  // Old tables lack gateways.conn_type, the later parameter columns and devices.sort, and
  // enum_json holds an empty text. After migration these read as TCP, retain true, an empty enum
  // list and sort 0.
  TempDir dir;
  std::string path = dir.file("old.db");
  std::string script =
      "CREATE TABLE gateways (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, host TEXT NOT NULL, "
      "port INTEGER NOT NULL, baud INTEGER NOT NULL DEFAULT 9600, data_bits INTEGER NOT NULL DEFAULT 8, parity "
      "TEXT NOT NULL DEFAULT 'N', stop_bits INTEGER NOT NULL DEFAULT 1, timeout_ms INTEGER NOT NULL DEFAULT 1000, "
      "gap_ms INTEGER NOT NULL DEFAULT 50, reconnect_ms INTEGER NOT NULL DEFAULT 3000, enabled INTEGER NOT NULL "
      "DEFAULT 1);"
      "CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, gateway_id INTEGER NOT NULL REFERENCES "
      "gateways(id) ON DELETE CASCADE, name TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'sensor', icon TEXT NOT "
      "NULL DEFAULT 'chip', slave_id INTEGER NOT NULL DEFAULT 1, poll_seconds INTEGER NOT NULL DEFAULT 5, "
      "mqtt_prefix TEXT NOT NULL DEFAULT '', template_id TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL "
      "DEFAULT 1);"
      "CREATE TABLE parameters (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL REFERENCES "
      "devices(id) ON DELETE CASCADE, pkey TEXT NOT NULL DEFAULT 'value', name TEXT NOT NULL DEFAULT '', reg_type "
      "TEXT NOT NULL DEFAULT 'holding', address INTEGER NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 1, "
      "data_type TEXT NOT NULL DEFAULT 'uint16', word_order TEXT NOT NULL DEFAULT 'big', byte_order TEXT NOT NULL "
      "DEFAULT 'big', scale REAL NOT NULL DEFAULT 1, offset REAL NOT NULL DEFAULT 0, unit TEXT NOT NULL DEFAULT '', "
      "access TEXT NOT NULL DEFAULT 'r', widget TEXT NOT NULL DEFAULT 'value', enum_json TEXT NOT NULL DEFAULT "
      "'[]', vmin REAL NOT NULL DEFAULT 0, vmax REAL NOT NULL DEFAULT 0, vstep REAL NOT NULL DEFAULT 0, "
      "poll_seconds INTEGER NOT NULL DEFAULT 0, mqtt_topic TEXT NOT NULL DEFAULT '', command_topic TEXT NOT NULL "
      "DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, sort INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO gateways (name, host, port) VALUES ('old', '10.0.0.1', 502);"
      "INSERT INTO devices (gateway_id, name) VALUES (1, 'boiler');"
      "INSERT INTO parameters (device_id, pkey, enum_json) VALUES (1, 't', '');";
  // The script sits in double quotes for the shell; its single quotes are SQL string literals.
  std::string cmd = "sqlite3 '" + path + "' \"" + script + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  auto store = OpenStore(path);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  auto gw = (*store)->GetGateway(1);
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->ConnType, ConnKind::Tcp);
  auto params = (*store)->ListParams(1);
  ASSERT_EQ(params->size(), 1u);
  EXPECT_EQ((*params)[0].MqttRetain, std::optional<bool>(true));
  ASSERT_TRUE((*params)[0].Enum.has_value());  // empty text reads as an empty list
  EXPECT_TRUE((*params)[0].Enum->empty());
  EXPECT_EQ((*store)->GetDevice(1)->Sort, 0);
}

}  // namespace
}  // namespace velmora::core
