// Seeding the built-in catalogue into library files in the states that installations leave.
#include <gtest/gtest.h>

#include "library/library.h"
#include "library/librarystore.h"
#include "library/store_testutil.h"

namespace velmora::library {
namespace {

using SyncBuiltinsTest = testing::LibraryFileTest;

std::vector<std::string> ids(const std::vector<Template>& list) {
  std::vector<std::string> out;
  for (const Template& t : list) out.push_back(t.ID);
  return out;
}

// Returns the ids of the in-memory catalogue in its own order, which is the listing order expected
// after seeding an empty file.
std::vector<std::string> catalogueIDs() { return ids(Library()); }

// Requires t.Params to hold a list. Returns the first parameter with that key, or nullptr when
// none has it.
const Parameter* find(const Template& t, const std::string& pkey) {
  for (const Parameter& p : *t.Params) {
    if (p.PKey == pkey) return &p;
  }
  return nullptr;
}

TEST_F(SyncBuiltinsTest, FirstStartInsertsTheCatalogueInOrderAndReportsNothing) {
  auto result = store().SyncBuiltins();
  EXPECT_FALSE(result.error.has_value());
  // Every template was absent from the stored revisions, so each was a first insertion and none
  // counts as rewritten.
  EXPECT_TRUE(result.rewritten.empty());

  auto list = store().ListTemplates();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ids(*list), catalogueIDs());
  for (size_t i = 0; i < list->size(); ++i) {
    const Template& t = (*list)[i];
    // The stored sort equals the catalogue index because SyncBuiltins sets sortIdx to each
    // template's position before saving it.
    EXPECT_EQ(queryInt("SELECT sort FROM lib_templates WHERE id = '" + t.ID + "'"), static_cast<int64_t>(i));
    ASSERT_TRUE(t.Params.has_value()) << t.ID;
    EXPECT_EQ(t.Params->size(), Library()[i].Params->size()) << t.ID;
  }
}

// The library keeps read-only rows as plain values but keeps their option texts.
TEST_F(SyncBuiltinsTest, ReadOnlyTogglesAndSelectsAreListedAsValuesWithOptions) {
  store().SyncBuiltins();
  struct Case {
    const char* id;
    const char* pkey;
    size_t options;
  };
  const Case cases[] = {
      {"wb-mr6c-v2", "input1", 2}, {"onokom-gr-1-mb-b", "connected", 2}, {"onokom-gr-1-mb-b", "cur_mode", 3},
      {"ecto-boiler-v2", "adapter_type", 3}, {"breezart-2000-humi-aqua-tcp", "cur_mode", 7},
  };
  for (const Case& c : cases) {
    auto t = store().GetTemplate(c.id);
    ASSERT_TRUE(t.has_value() && t->Params.has_value()) << c.id;
    const Parameter* p = find(*t, c.pkey);
    ASSERT_NE(p, nullptr) << c.id << " " << c.pkey;
    EXPECT_EQ(p->Widget, "value") << c.id << " " << c.pkey;
    ASSERT_TRUE(p->Enum.has_value());
    EXPECT_EQ(p->Enum->size(), c.options) << c.id << " " << c.pkey;
  }
  auto relay = store().GetTemplate("wb-mr6c-v2");
  // relay1 of the same template still reads back as toggle, so the value widget is not applied to
  // every row of the template.
  EXPECT_EQ(find(*relay, "relay1")->Widget, "toggle");
}

// Equal revisions are left alone, including what other tools changed in those rows.
TEST_F(SyncBuiltinsTest, SecondStartWritesNothing) {
  store().SyncBuiltins();
  exec("UPDATE lib_params SET name = 'edited' WHERE template_id = 'wb-led' AND pkey = 'ch1_bri'");
  // lib_params ids come from AUTOINCREMENT and grow with each insert, so an unchanged maximum
  // after the second start shows that no parameter row was rewritten.
  int64_t lastParamID = queryInt("SELECT max(id) FROM lib_params");
  // Reopens the file, as the next start would, before seeding again.
  reopen();
  auto result = store().SyncBuiltins();
  EXPECT_FALSE(result.error.has_value());
  EXPECT_TRUE(result.rewritten.empty());
  EXPECT_EQ(queryInt("SELECT max(id) FROM lib_params"), lastParamID);
  EXPECT_EQ(queryText("SELECT name FROM lib_params WHERE template_id = 'wb-led' AND pkey = 'ch1_bri'"), "edited");
}

TEST_F(SyncBuiltinsTest, LowerStoredRevisionIsRewrittenAndReported) {
  store().SyncBuiltins();
  // Revision 4 is below the catalogue's 5, checked below, so this template is due for a rewrite.
  // The removed rows and the changed address show whether the rewrite restores the catalogue
  // version whole.
  exec("UPDATE lib_templates SET builtin_rev = 4, name = 'old name' WHERE id = 'ecto-boiler-v2'");
  exec("DELETE FROM lib_params WHERE template_id = 'ecto-boiler-v2' AND pkey IN ('mode', 'uptime')");
  exec("UPDATE lib_params SET address = 999 WHERE template_id = 'ecto-boiler-v2' AND pkey = 'pressure'");

  auto result = store().SyncBuiltins();
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.rewritten, std::vector<std::string>{"ecto-boiler-v2"});
  auto t = store().GetTemplate("ecto-boiler-v2");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->BuiltinRev, 5);
  EXPECT_EQ(t->Name, "Управление котлом — адаптер ectoControl v2");
  ASSERT_EQ(t->Params->size(), 34u);
  // mode was deleted above and is back as the last parameter, so the list was reinserted from the
  // catalogue in its order rather than patched.
  EXPECT_EQ(t->Params->back().PKey, "mode");
  EXPECT_EQ(find(*t, "pressure")->Address, 26);
  // 15 is this template's catalogue position, stored again as sort by the rewrite.
  EXPECT_EQ(queryInt("SELECT sort FROM lib_templates WHERE id = 'ecto-boiler-v2'"), 15);
}

TEST_F(SyncBuiltinsTest, HigherStoredRevisionIsLeftAlone) {
  store().SyncBuiltins();
  exec("UPDATE lib_templates SET builtin_rev = 7 WHERE id = 'ecto-boiler-v2'");
  exec("DELETE FROM lib_params WHERE template_id = 'ecto-boiler-v2' AND pkey = 'mode'");
  auto result = store().SyncBuiltins();
  EXPECT_TRUE(result.rewritten.empty());
  auto t = store().GetTemplate("ecto-boiler-v2");
  EXPECT_EQ(t->BuiltinRev, 7);
  // 33 is the catalogue's 34 less the deleted row, so nothing of this template was written.
  EXPECT_EQ(t->Params->size(), 33u);
}

TEST_F(SyncBuiltinsTest, RetiredBoilerTemplatesAreRemovedWithTheirParameters) {
  store();
  for (const char* id : {"ecto-boiler", "ecto-boiler-v1"}) {
    exec(std::string("INSERT INTO lib_templates (id, vendor, model, name, description, type, icon, poll_seconds)"
                     " VALUES ('") + id + "', 'v', 'm', 'n', 'd', 'generic', 'fire', 5)");
    // These raw rows take builtin_rev 0 from the column default. A retired id is deleted whatever
    // its revision, as soon as it appears among the stored revisions.
    exec(std::string("INSERT INTO lib_params (template_id, pkey) VALUES ('") + id + "', 'p')");
  }
  auto result = store().SyncBuiltins();
  EXPECT_FALSE(result.error.has_value());
  EXPECT_TRUE(result.rewritten.empty());
  EXPECT_EQ(queryInt("SELECT count(*) FROM lib_templates WHERE id LIKE 'ecto-boiler%'"), 1);
  // The cascade removed their parameter rows along with the headers.
  EXPECT_EQ(queryInt("SELECT count(*) FROM lib_params WHERE template_id IN ('ecto-boiler', 'ecto-boiler-v1')"), 0);
}

// Another tool's template keeps its rows and its place (sort key, then id) among the built-ins.
TEST_F(SyncBuiltinsTest, TemplateOfAnotherToolIsUntouched) {
  store();
  exec("INSERT INTO lib_templates (id, vendor, model, name, description, type, icon, poll_seconds, sort, builtin_rev)"
       " VALUES ('zz-tool', 'v', 'm', 'Mine', 'd', 'meter', 'meter', 60, 4, 0)");
  exec("INSERT INTO lib_params (template_id, pkey, name, reg_type, address, quantity, data_type, word_order,"
       " byte_order, scale, \"offset\", unit, access, widget, enum_json, vmin, vmax, vstep, poll_seconds, sort)"
       " VALUES ('zz-tool', 'energy', 'E', 'input', 40, 2, 'uint32', 'big', 'big', 0.001, 0, 'kWh', 'r', 'value',"
       " 'null', 0, 0, 0, 0, 0)");
  store().SyncBuiltins();
  auto list = store().ListTemplates();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> want = catalogueIDs();
  want.insert(want.begin() + 5, "zz-tool");  // after "generic-relay", the built-in at sort 4
  EXPECT_EQ(ids(*list), want);
  // Index 5 is zz-tool itself. Its name and single parameter are as inserted, since SyncBuiltins
  // only writes ids of the catalogue.
  const Template& mine = (*list)[5];
  EXPECT_EQ(mine.Name, "Mine");
  ASSERT_EQ(mine.Params->size(), 1u);
  EXPECT_EQ(mine.Params->at(0).PKey, "energy");
}

TEST_F(SyncBuiltinsTest, DeletedBuiltinReturnsAsFirstInsertion) {
  store().SyncBuiltins();
  ASSERT_TRUE(store().DeleteTemplate("custom").has_value());
  auto result = store().SyncBuiltins();
  // The deleted id is missing from the stored revisions, so it comes back as a first insertion and
  // is not reported.
  EXPECT_TRUE(result.rewritten.empty());
  EXPECT_TRUE(store().GetTemplate("custom").has_value());
}

// A write that fails stops seeding; what was rewritten before it is still reported, so start-up
// can bring those devices up to date.
TEST_F(SyncBuiltinsTest, FailedWriteReturnsTheIdsRewrittenBeforeIt) {
  store().SyncBuiltins();
  // Revision 0 puts all three below the catalogue, so each is due for a rewrite. The expected
  // result below shows that the first two come before wb-m1w2 in catalogue order.
  exec("UPDATE lib_templates SET builtin_rev = 0 WHERE id IN ('relay-16ch-rs485', 'ecto-boiler-v2')");
  exec("UPDATE lib_templates SET builtin_rev = 0 WHERE id = 'wb-m1w2'");
  // The trigger aborts the first parameter insert of wb-m1w2, inside that template's own save
  // transaction.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON lib_params WHEN NEW.template_id = 'wb-m1w2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto result = store().SyncBuiltins();
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->text.find("refused"), std::string::npos);
  // Each of the two was committed in its own transaction before the failure, so they are reported
  // and stay written.
  EXPECT_EQ(result.rewritten, (std::vector<std::string>{"relay-16ch-rs485", "ecto-boiler-v2"}));
  // The failed save rolled back, including the header replace and the parameter delete, so
  // revision 0 and the 6 rows from the first seeding remain.
  EXPECT_EQ(queryInt("SELECT builtin_rev FROM lib_templates WHERE id = 'wb-m1w2'"), 0);
  EXPECT_EQ(queryInt("SELECT count(*) FROM lib_params WHERE template_id = 'wb-m1w2'"), 6);
}

}  // namespace
}  // namespace velmora::library
