// Damaged database files through the real bridge: a row that cannot be read, or a page that
// fails part-way through a list, makes the lists and the backup answer 500 instead of leaving
// part of the configuration out; a file that is no database at all is set aside and the bridge
// starts with a fresh one; a file it may not open still ends start-up.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

// Runs SQL on the file from outside the bridge, as someone editing it by hand would.
void Sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::vector<int64_t> Ints(const std::string& path, const std::string& query) {
  std::vector<int64_t> out;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string ErrorText(const HttpAnswer& a) {
  json body = Body(a);
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                  : a.body;
}

// Files of the folder whose names start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DamagedRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge.Start()) << bridge.log();
    Call(bridge, "PUT", "/api/mqtt", {{"host", "broker.lan"}, {"password", "s3cret"}, {"enabled", false}});
    g1 = CreateGateway(bridge, {{"name", "G1"}, {"host", "10.0.0.1"}, {"port", 502}, {"enabled", false}});
    g2 = CreateGateway(bridge, {{"name", "G2"}, {"host", "10.0.0.2"}, {"port", 502}, {"enabled", false}});
    d1 = CreateDevice(bridge, {{"gatewayId", g1}, {"name", "D1"}, {"slaveId", 1}});
    CreateDevice(bridge, {{"gatewayId", g2}, {"name", "D2"}, {"slaveId", 1}});
    AddParam(bridge, d1, {{"pkey", "a"}});
    p2 = AddParam(bridge, d1, {{"pkey", "b"}, {"enum", {{{"v", 1}, {"t", "Вкл"}}}}});
  }
  std::string id(int64_t v) const { return std::to_string(v); }

  TempDir dir;
  Bridge bridge{dir};
  int64_t g1 = 0, g2 = 0, d1 = 0, p2 = 0;
};

// Every read that meets the damaged row answers 500 with a text naming the row and the column;
// the reads that do not meet it answer as before; repairing the row repairs the answers.
TEST_F(DamagedRows, ListsAndBackupFailInsteadOfLeavingTheRowOut) {
  struct Case {
    std::string damage, repair, error;
    std::vector<std::string> failing;
  };
  const std::string param = "parameters id=" + id(p2);
  const std::string device = "devices id=" + id(d1);
  const std::string gwDevices = "/api/gateways/" + id(g1) + "/devices", oneDevice = "/api/devices/" + id(d1);
  const Case cases[] = {
      {"UPDATE parameters SET enum_json = '{not json' WHERE id = " + id(p2),
       "UPDATE parameters SET enum_json = '[]' WHERE id = " + id(p2),
       "повреждена запись " + param + ": в столбце enum_json не JSON",
       {"/api/devices", gwDevices, oneDevice, "/api/export"}},
      {"UPDATE parameters SET enum_json = '[{\"v\":\"x\",\"t\":1}]' WHERE id = " + id(p2),
       "UPDATE parameters SET enum_json = 'null' WHERE id = " + id(p2),
       "повреждена запись " + param + ": в столбце enum_json не список вариантов вида {\"v\": число, \"t\": текст}",
       {"/api/devices", gwDevices, oneDevice, "/api/export"}},
      {"UPDATE parameters SET address = 'abc' WHERE id = " + id(p2),
       "UPDATE parameters SET address = 0 WHERE id = " + id(p2),
       "повреждена запись " + param + ": в столбце address текст вместо целого числа",
       {"/api/devices", gwDevices, oneDevice, "/api/export"}},
      {"UPDATE devices SET slave_id = 1.5 WHERE id = " + id(d1), "UPDATE devices SET slave_id = 1 WHERE id = " + id(d1),
       "повреждена запись " + device + ": в столбце slave_id дробное число вместо целого числа",
       {"/api/devices", gwDevices, oneDevice, "/api/export"}},
      {"UPDATE gateways SET name = x'00ff' WHERE id = " + id(g1), "UPDATE gateways SET name = 'G1' WHERE id = " + id(g1),
       "повреждена запись gateways id=" + id(g1) + ": в столбце name двоичные данные вместо текста",
       {"/api/gateways", "/api/export"}},
      {"UPDATE mqtt_config SET port = 'x'", "UPDATE mqtt_config SET port = 1883",
       "повреждена запись mqtt_config: в столбце port текст вместо целого числа", {"/api/mqtt", "/api/export"}},
  };
  const std::vector<std::string> reads = {"/api/gateways", "/api/devices", gwDevices, "/api/gateways/" + id(g2) + "/devices",
                                          oneDevice,       "/api/mqtt",    "/api/export"};
  for (const Case& c : cases) {
    Sql(bridge.dbPath(), c.damage);
    for (const std::string& path : reads) {
      HttpAnswer a = bridge.Get(path);
      bool fails = std::find(c.failing.begin(), c.failing.end(), path) != c.failing.end();
      EXPECT_EQ(a.status, fails ? 500 : 200) << c.damage << " → GET " << path << ": " << a.body;
      if (fails) {
        EXPECT_EQ(ErrorText(a), c.error) << c.damage << " → GET " << path;
      }
    }
    Sql(bridge.dbPath(), c.repair);
    for (const std::string& path : reads) EXPECT_EQ(bridge.Get(path).status, 200) << c.repair << " → GET " << path;
  }
  json backup = Body(bridge.Get("/api/export"));
  EXPECT_EQ(backup["mqtt"]["password"], "s3cret");
  EXPECT_EQ(backup["gateways"][0]["devices"][0]["params"].size(), 2u);
}

// A broken page in the middle of the gateways table: the list fails part-way through its rows
// (a step error after rows were read), and start-up reports the damage but still serves.
TEST(DamagedPages, StepErrorPartWayFailsTheListAndIsReportedAtStart) {
  TempDir dir;
  {
    Bridge bridge(dir);
    ASSERT_TRUE(bridge.Start()) << bridge.log();
    // Enough rows for several leaf pages, each name within its 128-character bound.
    for (int i = 0; i < 150; ++i) {
      CreateGateway(bridge, {{"name", "G" + std::to_string(i) + std::string(120, 'x')}, {"enabled", false}});
    }
    ASSERT_EQ(bridge.Stop(), 0);
  }
  const std::string db = dir.file("velmora.db");
  std::vector<int64_t> pageSize = Ints(db, "PRAGMA page_size");
  std::vector<int64_t> leaves =
      Ints(db, "SELECT pageno FROM dbstat WHERE name = 'gateways' AND pagetype = 'leaf' ORDER BY pageno");
  ASSERT_EQ(pageSize.size(), 1u);
  ASSERT_GE(leaves.size(), 3u);
  {
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((leaves[leaves.size() / 2] - 1) * pageSize[0]);
    std::string garbage(static_cast<size_t>(pageSize[0]), '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  Bridge bridge(dir);
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  EXPECT_NE(bridge.log().find("БД: ВНИМАНИЕ — файл " + db + " повреждён (проверка целостности: "), std::string::npos)
      << bridge.log();
  for (const char* path : {"/api/gateways", "/api/export"}) {
    HttpAnswer a = bridge.Get(path);
    EXPECT_EQ(a.status, 500) << path << ": " << a.body;
    EXPECT_EQ(ErrorText(a), "database disk image is malformed") << path;
  }
  EXPECT_EQ(bridge.Get("/api/devices").status, 200);
  EXPECT_TRUE(FilesStartingWith(dir.path(), "velmora.db.damaged-").empty());
}

// A file that is no database (a failed copy, a truncated write of another tool) would end
// every start; it is kept aside, with its log, and the bridge starts with a fresh file on
// which a backup can be restored.
TEST(DamagedFiles, GarbageDatabasesAreSetAsideAndTheBridgeStarts) {
  TempDir dir;
  std::string garbage;
  for (int i = 0; i < 400; ++i) garbage += "это не база данных\n";
  WriteFile(dir.file("velmora.db"), garbage);
  WriteFile(dir.file("velmora.db-wal"), "old log");
  WriteFile(dir.file("library.db"), garbage);

  Bridge bridge(dir);
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  const std::string log = bridge.log();
  std::vector<std::string> kept = FilesStartingWith(dir.path(), "velmora.db.damaged-");
  ASSERT_EQ(kept.size(), 2u) << log;
  EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(velmora\.db\.damaged-\d{8}-\d{6})"))) << kept[0];
  EXPECT_EQ(kept[1], kept[0] + "-wal");
  EXPECT_EQ(ReadFile(dir.file(kept[0])), garbage);
  EXPECT_EQ(ReadFile(dir.file(kept[1])), "old log");
  EXPECT_NE(log.find("БД: файл " + bridge.dbPath() + " повреждён (file is not a database), он сохранён как " +
                     dir.file(kept[0]) + "; начата новая база: восстановите настройки из резервной копии\n"),
            std::string::npos)
      << log;
  std::vector<std::string> keptLibrary = FilesStartingWith(dir.path(), "library.db.damaged-");
  ASSERT_EQ(keptLibrary.size(), 1u) << log;
  EXPECT_NE(log.find("БД библиотеки: файл " + bridge.libPath() + " повреждён (file is not a database), он сохранён как " +
                     dir.file(keptLibrary[0]) + "; библиотека создаётся заново из встроенных шаблонов\n"),
            std::string::npos)
      << log;

  struct stat st{};
  ASSERT_EQ(stat(bridge.dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Body(bridge.Get("/api/gateways")), json::array());
  EXPECT_FALSE(Body(bridge.Get("/api/library")).empty());
  json file = {{"mqtt", {{"host", "broker.lan"}}}, {"gateways", {{{"name", "Restored"}}}}};
  EXPECT_EQ(bridge.Request("POST", "/api/import", file.dump()).status, 200);
  EXPECT_EQ(Body(bridge.Get("/api/gateways"))[0]["name"], "Restored");
}

// A file the bridge may not create or open is no damage: start-up ends with status 1, as it
// always did, and nothing is renamed. Run as an unprivileged user (root opens anything).
TEST(DamagedFiles, PermissionProblemsStillEndStartUp) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  WriteFile(locked + "/velmora.db", "whatever is in it");
  chmod((locked + "/velmora.db").c_str(), 0600);
  if (geteuid() != 0) {
    chmod((locked + "/velmora.db").c_str(), 0);
    chmod(locked.c_str(), 0555);
  }
  int run = 0;
  for (const std::string& db : {locked + "/new.db", locked + "/velmora.db"}) {
    std::vector<std::string> argv;
    if (geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const std::string& a : {BridgeBinary(), std::string("-addr"), "127.0.0.1:" + std::to_string(FreePort()),
                                 std::string("-db"), db, std::string("-libdb"), locked + "/library.db"}) {
      argv.push_back(a);
    }
    Process p(argv, dir.file("out" + std::to_string(++run) + ".log"), dir.path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 1) << db << "\n" << p.Output();
    EXPECT_NE(p.Output().find(" БД: "), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("повреждён"), std::string::npos) << p.Output();
  }
  EXPECT_EQ(FilesStartingWith(locked, "velmora.db.damaged-").size(), 0u);
  chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace velmora::testing
