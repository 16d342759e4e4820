/*
 * Checks LibraryStore on a real file through the LibraryFileTest fixture, using its store() handle
 * alongside raw SQL helpers that set up or inspect rows the store would not write itself. param
 * and tmpl build small records, json turns a read template into one JSON object for whole-record
 * comparison, and fileMode reads permission bits. The cases cover creating and migrating the file,
 * the normalisation applied on save, replacing and rolling back saves, listing order, exact id
 * matching, cascade deletes, rejecting damaged rows, concurrent listings and a closed store.
 */
#include "library/librarystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "library/store_testutil.h"
#include "library/template_json.h"

namespace velmora::library {
namespace {

using testing::LibraryFileTest;

// A minimal parameter: read-write, number widget and enabled, with every other field left as the
// record default.
Parameter param(const std::string& pkey) {
  Parameter p;
  p.PKey = pkey;
  p.Name = pkey;
  p.Access = AccessKind::RW;
  p.Widget = "number";
  p.Enabled = true;
  return p;
}

// Fixed header values (PollSeconds 7, BuiltinRev 2) let round trips be checked exactly; sortIdx
// decides the template's place in listings.
Template tmpl(const std::string& id, std::vector<Parameter> params, int32_t sortIdx = 0) {
  Template t;
  t.ID = id;
  t.Vendor = "Vendor " + id;
  t.Model = "Model";
  t.Name = "Name " + id;
  t.Description = "about " + id;
  t.Type = "sensor";
  t.Icon = "gauge";
  t.PollSeconds = 7;
  t.BuiltinRev = 2;
  t.sortIdx = sortIdx;
  t.Params = std::move(params);
  return t;
}

std::vector<std::string> pkeys(const Template& t) {
  std::vector<std::string> out;
  // value_or gives an empty vector, so a template without a list yields no keys.
  for (const Parameter& p : t.Params.value_or(std::vector<Parameter>{})) out.push_back(p.PKey);
  return out;
}

std::string json(const Template& t) {
  core::JsonWriter w;
  WriteTemplates(w, {t});
  std::string list = w.take();
  // WriteTemplates writes an array; dropping the first and last byte turns [{...}] into the single
  // object {...}.
  return list.substr(1, list.size() - 2);  // the one element without the brackets
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Keeps only the permission bits and drops the file type bits of st_mode.
  return st.st_mode & 0777;
}

using LibraryStoreTest = LibraryFileTest;

TEST_F(LibraryStoreTest, NewFileIsOwnerOnlyWithBothTablesAndNoTemplates) {
  store();
  // A file the store creates itself is read-write for its owner only.
  EXPECT_EQ(fileMode(path_), 0600u);
  // 10 and 29 columns are the create script plus every column the migration adds.
  EXPECT_EQ(queryInt("SELECT count(*) FROM pragma_table_info('lib_templates')"), 10);
  EXPECT_EQ(queryInt("SELECT count(*) FROM pragma_table_info('lib_params')"), 29);
  auto list = store().ListTemplates();
  ASSERT_TRUE(list.has_value());
  core::JsonWriter w;
  WriteTemplates(w, *list);
  EXPECT_EQ(w.str(), "[]");
}

TEST_F(LibraryStoreTest, ExistingFileKeepsItsMode) {
  // An empty file already sits at the path with mode 0640, and opening must leave that mode as it
  // is.
  std::ofstream(path_).close();
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  store();
  EXPECT_EQ(fileMode(path_), 0640u);
}

TEST_F(LibraryStoreTest, ParametersAreStoredNormalisedWithoutDeviceFields) {
  Parameter readOnlyToggle = param("relay_state");
  readOnlyToggle.RegType = RegKind::Coil;
  readOnlyToggle.Access = AccessKind::R;
  readOnlyToggle.Widget = "toggle";
  readOnlyToggle.Enum = std::vector<EnumOpt>{{0, "Нет"}, {1.5, "Да <&>"}};
  Parameter blank;  // every default comes from the record rules
  Parameter full = param("word");
  full.ID = 77;
  full.DeviceID = 5;
  full.Address = 1800;
  full.Quantity = 2;
  full.DataType = DataKind::Uint32;
  full.WordOrder = "little";
  full.ByteOrder = "little";
  full.BitMask = 0xFFFF;
  full.BitShift = 3;
  full.HasInvalidValue = true;
  full.InvalidValue = 0x8000;
  full.Scale = 0.0625;
  full.Offset = -40.5;
  full.Unit = "°C";
  full.WriteOn = 0x0100;
  full.WriteOff = 0xFFFF;
  full.VMin = -10;
  full.VMax = 10;
  full.VStep = 0.5;
  full.PollSeconds = -1;
  full.ReadOnce = true;
  full.MqttTopic = "own/topic";
  full.CommandTopic = "own/cmd";
  full.MqttBoolStyle = "onoff";
  full.MqttRetain = false;
  full.Enabled = false;
  full.Sort = 99;
  // Saves three parameters: a read-only coil toggle with options, a record left blank, and one
  // with every field set. The last includes device fields (ID, DeviceID, MQTT topics, Sort) that
  // have no column in the library.
  ASSERT_TRUE(store().SaveTemplate(tmpl("t1", {readOnlyToggle, blank, full})).has_value());

  auto got = store().GetTemplate("t1");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(json(*got),
            R"({"id":"t1","vendor":"Vendor t1","model":"Model","name":"Name t1","description":"about t1",)"
            R"("type":"sensor","icon":"gauge","pollSeconds":7,"params":[)"
            R"({"id":0,"deviceId":0,"pkey":"relay_state","name":"relay_state","regType":"coil","address":0,)"
            R"("quantity":1,"dataType":"uint16","wordOrder":"big","byteOrder":"big","bitMask":0,"bitShift":0,)"
            R"("hasInvalidValue":false,"invalidValue":0,"scale":1,"offset":0,"unit":"","writeOn":0,"writeOff":0,)"
            R"("access":"r","widget":"value","enum":[{"v":0,"t":"Нет"},{"v":1.5,"t":"Да \u003c\u0026\u003e"}],)"
            R"("vmin":0,"vmax":0,"vstep":0,"pollSeconds":0,"readOnce":false,"mqttTopic":"","commandTopic":"",)"
            R"("mqttBoolStyle":"","mqttRetain":null,"enabled":true,"sort":0},)"
            R"({"id":0,"deviceId":0,"pkey":"value","name":"value","regType":"holding","address":0,)"
            R"("quantity":1,"dataType":"uint16","wordOrder":"big","byteOrder":"big","bitMask":0,"bitShift":0,)"
            R"("hasInvalidValue":false,"invalidValue":0,"scale":1,"offset":0,"unit":"","writeOn":0,"writeOff":0,)"
            R"("access":"r","widget":"value","enum":null,)"
            R"("vmin":0,"vmax":0,"vstep":0,"pollSeconds":0,"readOnce":false,"mqttTopic":"","commandTopic":"",)"
            R"("mqttBoolStyle":"","mqttRetain":null,"enabled":false,"sort":1},)"
            R"({"id":0,"deviceId":0,"pkey":"word","name":"word","regType":"holding","address":1800,)"
            R"("quantity":2,"dataType":"uint32","wordOrder":"little","byteOrder":"little","bitMask":65535,)"
            R"("bitShift":3,"hasInvalidValue":true,"invalidValue":32768,"scale":0.0625,"offset":-40.5,)"
            R"("unit":"°C","writeOn":256,"writeOff":65535,"access":"rw","widget":"number","enum":null,)"
            R"("vmin":-10,"vmax":10,"vstep":0.5,"pollSeconds":-1,"readOnce":true,"mqttTopic":"","commandTopic":"",)"
            R"("mqttBoolStyle":"","mqttRetain":null,"enabled":false,"sort":2}],"builtinRev":2})");
}

TEST_F(LibraryStoreTest, SavingAgainReplacesHeaderAndAllParameters) {
  ASSERT_TRUE(store().SaveTemplate(tmpl("t1", {param("a"), param("b"), param("c")})).has_value());
  Template second = tmpl("t1", {param("c"), param("z")});
  second.Name = "renamed";
  second.BuiltinRev = 3;
  ASSERT_TRUE(store().SaveTemplate(second).has_value());

  auto got = store().GetTemplate("t1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->BuiltinRev, 3);
  // a and b are gone and c, z are renumbered from 0, since the save deletes every row of the id
  // before inserting the new list.
  EXPECT_EQ(pkeys(*got), (std::vector<std::string>{"c", "z"}));
  EXPECT_EQ(got->Params->at(0).Sort, 0);
  EXPECT_EQ(got->Params->at(1).Sort, 1);
  EXPECT_EQ(queryInt("SELECT count(*) FROM lib_params"), 2);
}

// A failing statement in the middle of a save leaves the previous version whole.
TEST_F(LibraryStoreTest, FailedSaveChangesNothing) {
  ASSERT_TRUE(store().SaveTemplate(tmpl("t1", {param("a"), param("b")})).has_value());
  // The trigger fails the second parameter insert, after the header replace, the delete and the
  // first insert have already run in the transaction.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON lib_params WHEN NEW.pkey = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Template broken = tmpl("t1", {param("x"), param("boom")});
  broken.Name = "broken";
  auto st = store().SaveTemplate(broken);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text.find("refused"), std::string::npos);

  auto got = store().GetTemplate("t1");
  ASSERT_TRUE(got.has_value());
  // The header name and both old parameters are back, so the rollback undid every statement of the
  // failed save.
  EXPECT_EQ(got->Name, "Name t1");
  EXPECT_EQ(pkeys(*got), (std::vector<std::string>{"a", "b"}));
  // The connection is usable again afterwards: no transaction was left open.
  EXPECT_TRUE(store().SaveTemplate(tmpl("t2", {param("ok")})).has_value());
}

TEST_F(LibraryStoreTest, ListsBySortThenIdWithParameters) {
  // With sorts 1, 0, 1, c leads by sort and a precedes b by id at the equal sort, whatever the
  // save order.
  ASSERT_TRUE(store().SaveTemplate(tmpl("b", {param("b1")}, 1)).has_value());
  ASSERT_TRUE(store().SaveTemplate(tmpl("c", {}, 0)).has_value());
  ASSERT_TRUE(store().SaveTemplate(tmpl("a", {param("a1"), param("a2")}, 1)).has_value());
  auto list = store().ListTemplates();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "c");
  EXPECT_EQ((*list)[1].ID, "a");
  EXPECT_EQ((*list)[2].ID, "b");
  EXPECT_EQ(pkeys((*list)[1]), (std::vector<std::string>{"a1", "a2"}));
  // A template saved with an empty list reads back an empty list, not nullopt.
  ASSERT_TRUE((*list)[0].Params.has_value());
  EXPECT_TRUE((*list)[0].Params->empty());
}

TEST_F(LibraryStoreTest, GetComparesIdsExactly) {
  ASSERT_TRUE(store().SaveTemplate(tmpl("custom", {param("a")})).has_value());
  // A case change, a trailing space and the empty id each miss the stored custom.
  for (const char* id : {"Custom", "custom ", ""}) {
    auto got = store().GetTemplate(id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(got.error().text, "sql: no rows in result set");
  }
}

TEST_F(LibraryStoreTest, DeleteRemovesParametersAndIgnoresMissingIds) {
  ASSERT_TRUE(store().SaveTemplate(tmpl("keep", {param("k")})).has_value());
  ASSERT_TRUE(store().SaveTemplate(tmpl("gone", {param("g1"), param("g2")})).has_value());
  EXPECT_TRUE(store().DeleteTemplate("gone").has_value());
  // Deleting an id that was never saved still succeeds.
  EXPECT_TRUE(store().DeleteTemplate("never-there").has_value());
  EXPECT_EQ(queryInt("SELECT count(*) FROM lib_params WHERE template_id = 'gone'"), 0);
  // Only the single parameter of keep is left.
  EXPECT_EQ(queryInt("SELECT count(*) FROM lib_params"), 1);
  EXPECT_FALSE(store().GetTemplate("gone").has_value());
}

// Rows written by another tool: a NULL where text belongs fails the listing and the template,
// instead of handing the template out without its parameters (a device made from it would
// silently have none).
TEST_F(LibraryStoreTest, RowWithNullTextFailsTheListingAndItsTemplate) {
  ASSERT_TRUE(store().SaveTemplate(tmpl("bad", {param("x")}, 0)).has_value());
  ASSERT_TRUE(store().SaveTemplate(tmpl("good", {param("y")}, 1)).has_value());
  // Inserts a raw parameter row for bad with NULL in name. The error below names column index 1 of
  // the parameter read.
  exec("INSERT INTO lib_params (template_id, pkey, name, reg_type, address, quantity, data_type, word_order,"
       " byte_order, scale, \"offset\", unit, access, widget, enum_json, vmin, vmax, vstep, poll_seconds, sort)"
       " VALUES ('bad', 'z', NULL, 'holding', 0, 1, 'uint16', 'big', 'big', 1, 0, '', 'r', 'value', 'null',"
       " 0, 0, 0, 0, 5)");
  auto list = store().ListTemplates();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text, "sql: Scan error on column index 1: converting NULL to string is unsupported");
  // Only the template that owns the row fails; good still reads with its one parameter.
  EXPECT_FALSE(store().GetTemplate("bad").has_value());
  auto good = store().GetTemplate("good");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(pkeys(*good), (std::vector<std::string>{"y"}));
}

TEST_F(LibraryStoreTest, HeaderWithNullFailsTheListing) {
  store();
  // A header row with a NULL vendor, inserted without going through the store.
  exec("INSERT INTO lib_templates (id, vendor, model, name, description, type, icon, poll_seconds)"
       " VALUES ('odd', NULL, 'm', 'n', 'd', 't', 'i', 5)");
  EXPECT_FALSE(store().ListTemplates().has_value());
  EXPECT_FALSE(store().GetTemplate("odd").has_value());
}

// An empty text is an empty list and null no list; a text that is not a list of options is a
// damaged row, reported rather than read as a parameter without options.
TEST_F(LibraryStoreTest, OptionTexts) {
  struct Case {
    const char* stored;
    std::optional<size_t> options;  // nullopt = no list
    const char* error;              // nullptr = reads
  };
  // The empty text reads as 0 options and the text null as no list. The last two texts are
  // rejected with messages naming the table, the template and the column enum_json.
  const Case cases[] = {
      {"", 0, nullptr},
      {"null", std::nullopt, nullptr},
      {R"([{"v":1,"t":"Один"},{"v":2,"t":"Два"}])", 2, nullptr},
      {"not json", std::nullopt, "повреждена запись lib_params шаблона t: в столбце enum_json не JSON"},
      {R"([{"v":"x","t":1}])", std::nullopt,
       R"(повреждена запись lib_params шаблона t: в столбце enum_json не список вариантов вида {"v": число, "t": текст})"},
  };
  ASSERT_TRUE(store().SaveTemplate(tmpl("t", {param("p")})).has_value());
  for (const Case& c : cases) {
    // Sets enum_json of every parameter row directly, outside the store's save path, before each
    // read.
    auto upd = raw().Prepare("UPDATE lib_params SET enum_json = ?");
    ASSERT_TRUE(upd.has_value());
    ASSERT_TRUE(upd->BindAll(c.stored).Exec().has_value());
    auto got = store().GetTemplate("t");
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.stored;
      EXPECT_EQ(got.error().text, c.error);
      // The listing fails on the same row instead of skipping it.
      EXPECT_FALSE(store().ListTemplates().has_value()) << c.stored;
      continue;
    }
    ASSERT_TRUE(got.has_value() && got->Params.has_value()) << c.stored;
    const auto& options = got->Params->at(0).Enum;
    EXPECT_EQ(options.has_value(), c.options.has_value()) << c.stored;
    if (options && c.options) {
      EXPECT_EQ(options->size(), *c.options) << c.stored;
    }
  }
}

// A register table, data type or access outside its vocabulary fails the template like a
// damaged option list; an empty text is the default.
TEST_F(LibraryStoreTest, VocabularyColumns) {
  Parameter p = param("p");
  p.RegType = RegKind::Input;
  ASSERT_TRUE(store().SaveTemplate(tmpl("t", {p})).has_value());
  // Coil with a capital letter is reported as an unknown value.
  exec("UPDATE lib_params SET reg_type = 'Coil'");
  auto bad = store().GetTemplate("t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, R"(повреждена запись lib_params шаблона t: в столбце reg_type неизвестное значение "Coil")");
  exec("UPDATE lib_params SET reg_type = ''");
  auto good = store().GetTemplate("t");
  ASSERT_TRUE(good.has_value() && good->Params.has_value());
  // An empty reg_type reads as the default Holding, not as an error.
  EXPECT_EQ(good->Params->at(0).RegType, RegKind::Holding);
}

// A file from before the bit-level columns: opening adds them with their defaults.
TEST_F(LibraryStoreTest, MigratesFileOfEarlierLayout) {
  // Builds an earlier layout in which neither table has builtin_rev, enabled, read_once or the
  // bit-level and write columns. The header row is inserted by position, 9 values for 9 columns.
  exec(R"(CREATE TABLE lib_templates (id TEXT PRIMARY KEY, vendor TEXT, model TEXT, name TEXT,
            description TEXT, type TEXT, icon TEXT, poll_seconds INTEGER, sort INTEGER DEFAULT 0);
          CREATE TABLE lib_params (id INTEGER PRIMARY KEY AUTOINCREMENT,
            template_id TEXT NOT NULL REFERENCES lib_templates(id) ON DELETE CASCADE, pkey TEXT, name TEXT,
            reg_type TEXT, address INTEGER, quantity INTEGER, data_type TEXT, word_order TEXT, byte_order TEXT,
            scale REAL, "offset" REAL, unit TEXT, access TEXT, widget TEXT, enum_json TEXT, vmin REAL,
            vmax REAL, vstep REAL, poll_seconds INTEGER, sort INTEGER);
          INSERT INTO lib_templates VALUES ('old', 'v', 'm', 'Old', 'd', 'sensor', 'chip', 5, 0);
          INSERT INTO lib_params (template_id, pkey, name, reg_type, address, quantity, data_type, word_order,
            byte_order, scale, "offset", unit, access, widget, enum_json, vmin, vmax, vstep, poll_seconds, sort)
            VALUES ('old', 'temp', 'T', 'input', 3, 1, 'int16', 'big', 'big', 0.1, 0, '°C', 'r', 'value', '',
            0, 0, 0, 0, 0);)");
  store();
  // After migration the column counts match those of a newly created file.
  EXPECT_EQ(queryInt("SELECT count(*) FROM pragma_table_info('lib_templates')"), 10);
  EXPECT_EQ(queryInt("SELECT count(*) FROM pragma_table_info('lib_params')"), 29);
  auto got = store().GetTemplate("old");
  ASSERT_TRUE(got.has_value() && got->Params.has_value());
  // The added columns read back with the defaults of their ALTER statements: builtin_rev 0,
  // enabled 1, read_once 0, bit_mask 0, has_invalid 0, write_on 0.
  EXPECT_EQ(got->BuiltinRev, 0);
  const Parameter& p = got->Params->at(0);
  EXPECT_EQ(p.PKey, "temp");
  EXPECT_TRUE(p.Enabled);
  EXPECT_FALSE(p.ReadOnce);
  EXPECT_EQ(p.BitMask, 0);
  EXPECT_FALSE(p.HasInvalidValue);
  EXPECT_EQ(p.WriteOn, 0);
  // Opening a current file again is harmless.
  reopen();
  EXPECT_TRUE(store().GetTemplate("old").has_value());
}

TEST_F(LibraryStoreTest, ConcurrentListingsBothComplete) {
  // Saves five templates of two parameters each. A listing counts as good only with all five
  // templates and both parameters on the last.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store().SaveTemplate(tmpl("t" + std::to_string(i), {param("a"), param("b")}, i)).has_value());
  }
  std::atomic<int> good{0};
  auto lister = [&] {
    for (int i = 0; i < 50; ++i) {
      auto list = store().ListTemplates();
      if (list && list->size() == 5 && (*list)[4].Params && (*list)[4].Params->size() == 2) ++good;
    }
  };
  std::thread a(lister), b(lister);
  a.join();
  b.join();
  // 100 is 2 threads times 50 listings. The mutex serialises them on the one connection, so none
  // may fail or come back partial.
  EXPECT_EQ(good.load(), 100);
}

TEST_F(LibraryStoreTest, ClosedStoreReportsErrors) {
  // After Close every later call, SyncBuiltins included, must report an error.
  ASSERT_TRUE(store().Close().has_value());
  EXPECT_FALSE(store().ListTemplates().has_value());
  EXPECT_FALSE(store().SaveTemplate(tmpl("t", {})).has_value());
  EXPECT_FALSE(store().SyncBuiltins().error == std::nullopt);
}

TEST(OpenLibraryStoreTest, FailsOnUnopenablePath) {
  // The parent directory does not exist, so opening fails.
  auto opened = OpenLibraryStore("/nonexistent-dir/for/library.db");
  EXPECT_FALSE(opened.has_value());
}

}  // namespace
}  // namespace velmora::library
