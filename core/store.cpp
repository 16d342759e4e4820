/*
 * Keeps the bridge's configuration in one SQLite connection: gateways, their devices, each
 * device's parameters and the single broker-settings row. Store::Open opens the file, switches on
 * foreign keys, a lock wait and WAL, then runs the schema script and the column migrations before
 * handing the store out. Statement texts are built once from each record's field table. Values are
 * bound with BindFields and read back with readRecord, while collect and one turn statement steps
 * into lists or single records. Most methods take the store's guard through lock() before touching
 * the connection, and InTransaction groups several calls into one transaction.
 */
#include "core/store.h"

#include "core/rows.h"
#include "core/sqlite.h"

namespace velmora::core {
namespace {

// Every statement here can run again harmlessly, so the script runs on each open. Existing tables
// are kept as they are, which is why later columns come from kMigrations. INSERT OR IGNORE makes
// sure the single mqtt_config row with id 1 exists for the broker-settings update to hit.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS gateways (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  conn_type TEXT NOT NULL DEFAULT 'tcp',
  serial_device TEXT NOT NULL DEFAULT '',
  baud INTEGER NOT NULL DEFAULT 9600,
  data_bits INTEGER NOT NULL DEFAULT 8,
  parity TEXT NOT NULL DEFAULT 'N',
  stop_bits INTEGER NOT NULL DEFAULT 1,
  timeout_ms INTEGER NOT NULL DEFAULT 1000,
  gap_ms INTEGER NOT NULL DEFAULT 50,
  reconnect_ms INTEGER NOT NULL DEFAULT 3000,
  enabled INTEGER NOT NULL DEFAULT 1,
  batch_reads INTEGER NOT NULL DEFAULT 0,
  batch_span INTEGER NOT NULL DEFAULT 64,
  batch_hole INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  gateway_id INTEGER NOT NULL REFERENCES gateways(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'sensor',
  icon TEXT NOT NULL DEFAULT 'chip',
  slave_id INTEGER NOT NULL DEFAULT 1,
  poll_seconds INTEGER NOT NULL DEFAULT 5,
  mqtt_prefix TEXT NOT NULL DEFAULT '',
  template_id TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  sort INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS parameters (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  pkey TEXT NOT NULL DEFAULT 'value',
  name TEXT NOT NULL DEFAULT '',
  reg_type TEXT NOT NULL DEFAULT 'holding',
  address INTEGER NOT NULL DEFAULT 0,
  quantity INTEGER NOT NULL DEFAULT 1,
  data_type TEXT NOT NULL DEFAULT 'uint16',
  word_order TEXT NOT NULL DEFAULT 'big',
  byte_order TEXT NOT NULL DEFAULT 'big',
  scale REAL NOT NULL DEFAULT 1,
  offset REAL NOT NULL DEFAULT 0,
  unit TEXT NOT NULL DEFAULT '',
  access TEXT NOT NULL DEFAULT 'r',
  widget TEXT NOT NULL DEFAULT 'value',
  enum_json TEXT NOT NULL DEFAULT '[]',
  vmin REAL NOT NULL DEFAULT 0,
  vmax REAL NOT NULL DEFAULT 0,
  vstep REAL NOT NULL DEFAULT 0,
  poll_seconds INTEGER NOT NULL DEFAULT 0,
  mqtt_topic TEXT NOT NULL DEFAULT '',
  command_topic TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  sort INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS mqtt_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  host TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 1883,
  use_tls INTEGER NOT NULL DEFAULT 0,
  tls_insecure INTEGER NOT NULL DEFAULT 0,
  username TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '',
  client_id TEXT NOT NULL DEFAULT 'velmora-bridge',
  base_topic TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO mqtt_config (id) VALUES (1);
)sql";

// Columns added after the first release; each may exist already, so failures are ignored.
const char* kMigrations[] = {
    "ALTER TABLE parameters ADD COLUMN read_once INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE gateways ADD COLUMN conn_type TEXT NOT NULL DEFAULT 'tcp'",
    "ALTER TABLE gateways ADD COLUMN serial_device TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE devices ADD COLUMN sort INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE parameters ADD COLUMN bit_mask INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE parameters ADD COLUMN bit_shift INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE parameters ADD COLUMN invalid_value INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE parameters ADD COLUMN has_invalid INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE parameters ADD COLUMN write_on INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE parameters ADD COLUMN write_off INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE parameters ADD COLUMN mqtt_bool_style TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE parameters ADD COLUMN mqtt_retain INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE gateways ADD COLUMN batch_reads INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE gateways ADD COLUMN batch_span INTEGER NOT NULL DEFAULT 64",
    "ALTER TABLE gateways ADD COLUMN batch_hole INTEGER NOT NULL DEFAULT 0",
    // Access control: the password's hash in a one-row table, API tokens by their hash. Neither
    // table is part of a backup (core/backup.cpp reads gateways and broker settings only).
    "CREATE TABLE IF NOT EXISTS access_settings (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "password_hash TEXT NOT NULL DEFAULT '')",
    "INSERT OR IGNORE INTO access_settings (id) VALUES (1)",
    "CREATE TABLE IF NOT EXISTS api_tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', "
    "token_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL DEFAULT '')",
    "ALTER TABLE mqtt_config ADD COLUMN bridge_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE mqtt_config ADD COLUMN discovery INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE mqtt_config ADD COLUMN discovery_prefix TEXT NOT NULL DEFAULT ''",
};

// The statements of each table, their column lists from the record's field table.
template <class R>
std::string selectFrom(const char* table) {
  // Uses mask 0, as readRecord does, so the select lists the same fields that readRecord reads, in
  // the same order.
  return "SELECT " + ColumnList<R>(0) + " FROM " + table;
}

template <class R>
std::string insertInto(const char* table) {
  // Fields flagged kRowID are left out so that SQLite assigns the id, which the create methods
  // then take from LastInsertID.
  return std::string("INSERT INTO ") + table + " (" + ColumnList<R>(kRowID) + ") VALUES (" + Placeholders<R>(kRowID) +
         ")";
}

template <class R>
std::string updateOf(const char* table, const char* where) {
  // kRowID and kInsertOnly fields are left out of SET. The caller binds the WHERE clause's id at
  // the index BindFields returns, which comes after the last SET placeholder.
  return std::string("UPDATE ") + table + " SET " + ColumnList<R>(kRowID | kInsertOnly, "=?") + " WHERE " + where;
}

// Built once at start-up. The list and get methods append their own WHERE and ORDER BY clauses to
// the select texts.
const std::string kSelectGateways = selectFrom<Gateway>("gateways");
const std::string kSelectDevices = selectFrom<Device>("devices");
const std::string kSelectParams = selectFrom<Parameter>("parameters");
const std::string kSelectMQTT = selectFrom<MQTTConfig>("mqtt_config") + " WHERE id = 1";
const std::string kInsertGateway = insertInto<Gateway>("gateways");
const std::string kUpdateGateway = updateOf<Gateway>("gateways", "id=?");
const std::string kInsertDevice = insertInto<Device>("devices");
const std::string kUpdateDevice = updateOf<Device>("devices", "id=?");
const std::string kInsertParam = insertInto<Parameter>("parameters");
const std::string kUpdateParam = updateOf<Parameter>("parameters", "id=?");
const std::string kUpdateMQTT = updateOf<MQTTConfig>("mqtt_config", "id = 1");

// Every read value is checked against the kind its field takes. A row edited by hand or damaged
// on disk (a NULL, a text where a number belongs, an option list that is not one) ends the read
// with an error naming its table, id and column: read as zeros, or as a parameter without its
// options, it would reach lists, runners and backups as a quiet loss of configuration.
template <class R>
Result<R> readRecord(const sqlite::Statement& s, const char* table) {
  // The reader takes the columns in order and keeps any failure, so status is checked once after
  // all fields are read.
  RowReader r(s, table);
  R record;
  ReadFields(r, record, 0);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return record;
}

Result<Gateway> readGateway(const sqlite::Statement& s) { return readRecord<Gateway>(s, "gateways"); }
Result<Device> readDevice(const sqlite::Statement& s) { return readRecord<Device>(s, "devices"); }
Result<Parameter> readParam(const sqlite::Statement& s) { return readRecord<Parameter>(s, "parameters"); }
Result<MQTTConfig> readMQTTConfig(const sqlite::Statement& s) { return readRecord<MQTTConfig>(s, "mqtt_config"); }

// One integer of the devices table (a count, a sort, an id).
Result<int64_t> readDevicesInt(const sqlite::Statement& s) {
  RowReader r(s, "devices");
  int64_t n = r.Int();
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return n;
}

// Every row or an error: a row that cannot be read, or a step that fails part-way, fails the
// whole list rather than leaving a hole in it.
template <class T>
Result<std::vector<T>> collect(sqlite::Statement& s, Result<T> (*read)(const sqlite::Statement&)) {
  std::vector<T> rows;
  for (;;) {
    auto step = s.Step();
    if (!step) return std::unexpected(step.error());
    if (!*step) {
      // Runners keep their parameter lists as long as they run: not the growth's spare room.
      rows.shrink_to_fit();
      return rows;
    }
    auto row = read(s);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

template <class T>
Result<T> one(sqlite::Statement& s, Result<T> (*read)(const sqlite::Statement&)) {
  auto step = s.Step();
  if (!step) return std::unexpected(step.error());
  // Only the first row is read. NotFound lets callers tell an absent id from a failed query.
  if (!*step) return Fail("sql: no rows in result set", ErrorKind::NotFound);
  return read(s);
}

}  // namespace

Store::Store(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = sqlite::Database::Open(path);
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  // SQLite leaves foreign keys off for each new connection, so without this the ON DELETE CASCADE
  // clauses would not remove a deleted gateway's devices and parameters. The busy timeout makes a
  // locked file wait up to 5000 ms before failing.
  if (auto st = store->db_->Exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); !st) {
    return std::unexpected(st.error());
  }
  // journal_mode answers with a row naming the resulting mode, so it is stepped as a query; the
  // mode it reports is not checked.
  auto mode = store->db_->Prepare("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  if (auto st = mode->Step(); !st) return std::unexpected(st.error());
  // A failure here destroys the store, and with it the connection, before the caller sees
  // anything.
  if (auto st = store->migrate(); !st) return std::unexpected(st.error());
  return store;
}

// A column addition fails as a rule because the column is there already; one that finds the
// file damaged fails the open like the schema script does.
Status Store::migrate() {
  // A failing schema script fails the open, whatever its kind.
  if (auto st = db_->Exec(kSchema); !st) return st;
  for (const char* statement : kMigrations) {
    // Any other error, such as a duplicate column, is skipped. On a fresh file, the columns
    // already listed in kSchema fail exactly that way.
    if (auto st = db_->Exec(statement); !st && st.error().kind == ErrorKind::Damaged) return st;
  }
  return {};
}

Status Store::Close() {
  auto guard = lock();
  return db_->Close();
}

Result<std::string> Store::QuickCheck() {
  auto guard = lock();
  return db_->QuickCheck();
}

// Nested calls become savepoints, so an operation that uses a transaction of its own can run
// inside a larger one (a restore, a template sync) and still be undone with it.
Status Store::InTransaction(const std::function<Status()>& body) {
  auto guard = lock();
  bool outer = txDepth_ == 0;
  // BEGIN IMMEDIATE takes the write lock at once, so a busy file fails here rather than part-way
  // through the body. Inner calls reuse one savepoint name, and SQLite resolves it to the most
  // recent one.
  if (auto st = db_->Exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT nested"); !st) return st;
  ++txDepth_;
  Status result = body();
  // The depth is restored before commit or rollback, even when the body failed, so a later call at
  // this level again chooses correctly. Example: an outer call at depth 0 runs BEGIN and raises
  // depth to 1; a call from its body sees 1, runs SAVEPOINT, goes to 2 and back to 1; the outer
  // call then lowers it to 0 and runs COMMIT.
  --txDepth_;
  // ROLLBACK TO leaves the savepoint open, so RELEASE follows to remove it. The rollback's own
  // error is ignored so that the body's error is returned.
  if (!result) {
    (void)db_->Exec(outer ? "ROLLBACK" : "ROLLBACK TO nested; RELEASE nested");
    return result;
  }
  // A failed commit is rolled back, so the connection is not left inside an open transaction.
  if (auto st = db_->Exec(outer ? "COMMIT" : "RELEASE nested"); !st) {
    (void)db_->Exec(outer ? "ROLLBACK" : "ROLLBACK TO nested; RELEASE nested");
    return st;
  }
  return {};
}

// ---- gateways ----

Result<std::vector<Gateway>> Store::ListGateways() {
  auto guard = lock();
  auto s = db_->Prepare(kSelectGateways + " ORDER BY id");
  if (!s) return std::unexpected(s.error());
  return collect(*s, readGateway);
}

Result<Gateway> Store::GetGateway(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare(kSelectGateways + " WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return one(*s, readGateway);
}

Result<int64_t> Store::CreateGateway(Gateway& g) {
  // Defaults are applied to the caller's record, so the caller sees the values that were stored.
  g.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(kInsertGateway);
  if (!s) return std::unexpected(s.error());
  BindFields(*s, g, kRowID);
  if (auto st = s->Exec(); !st) return std::unexpected(st.error());
  // Read while the same guard is still held, so it is this insert's id.
  return db_->LastInsertID();
}

Status Store::UpdateGateway(Gateway& g) {
  g.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(kUpdateGateway);
  if (!s) return std::unexpected(s.error());
  s->Bind(BindFields(*s, g, kRowID | kInsertOnly), g.ID);
  return s->Exec();
}

Status Store::DeleteGateway(int64_t id) {
  auto guard = lock();
  // With foreign keys on, deleting a gateway also deletes its devices and their parameters.
  auto s = db_->Prepare("DELETE FROM gateways WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return s->Exec();
}

Status Store::DeleteAllGateways() {
  auto guard = lock();
  // Cascades to every device and every parameter.
  return db_->Exec("DELETE FROM gateways");
}

// ---- devices ----

// The device rows are read completely and their statement released before the parameters
// are read: the connection holds one result set at a time. A device whose parameters cannot
// be read fails the whole read; handed out without them, it would be polled, listed and backed
// up as a device that has none.
Result<std::vector<Device>> Store::readDevices(const std::string& query, int64_t arg, bool withArg) {
  auto guard = lock();
  Result<std::vector<Device>> devices;
  {
    auto s = db_->Prepare(query);
    if (!s) return std::unexpected(s.error());
    if (withArg) s->BindAll(arg);
    devices = collect(*s, readDevice);
  }
  if (!devices) return devices;
  for (Device& d : *devices) {
    // Runs one parameter query per device, each ordered by sort and then id.
    auto params = ListParams(d.ID);
    if (!params) return std::unexpected(params.error());
    d.Params = std::move(*params);
  }
  return devices;
}

Result<std::vector<Device>> Store::ListDevices(int64_t gatewayID) {
  return readDevices(kSelectDevices + " WHERE gateway_id = ? ORDER BY sort, id",
                     gatewayID, true);
}

Result<std::vector<Device>> Store::ListAllDevices() {
  return readDevices(kSelectDevices + " ORDER BY sort, gateway_id, id", 0, false);
}

Result<Device> Store::GetDevice(int64_t id) {
  auto devices = readDevices(kSelectDevices + " WHERE id = ?", id, true);
  if (!devices) return std::unexpected(devices.error());
  // An unknown id gives the same NotFound error that one() gives elsewhere.
  if (devices->empty()) return Fail("sql: no rows in result set", ErrorKind::NotFound);
  return std::move(devices->front());
}

Result<int64_t> Store::DeviceGateway(int64_t deviceID) {
  auto guard = lock();
  auto s = db_->Prepare("SELECT gateway_id FROM devices WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(deviceID);
  return one(*s, readDevicesInt);
}

Result<bool> Store::SlaveIDTaken(int64_t gatewayID, int32_t slaveID, int64_t excludeDeviceID) {
  auto guard = lock();
  // excludeDeviceID keeps a device from clashing with itself on update. A new device can pass 0,
  // since AUTOINCREMENT ids start at 1.
  auto s = db_->Prepare("SELECT COUNT(*) FROM devices WHERE gateway_id = ? AND slave_id = ? AND id <> ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(gatewayID, slaveID, excludeDeviceID);
  auto count = one(*s, readDevicesInt);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

Result<int64_t> Store::CreateDevice(Device& d) {
  d.applyDefaults();
  auto guard = lock();
  // Sort 0 means append: the device goes after the highest sort of all devices, not only this
  // gateway's. Example: sorts 1, 2 and 5 give 6. If that query fails, the device gets sort 1.
  if (d.Sort == 0) {
    int64_t maxSort = 0;
    if (auto s = db_->Prepare("SELECT COALESCE(MAX(sort), 0) FROM devices")) {
      auto v = one(*s, readDevicesInt);
      if (v) maxSort = *v;
    }
    d.Sort = static_cast<int32_t>(maxSort + 1);
  }
  auto s = db_->Prepare(kInsertDevice);
  if (!s) return std::unexpected(s.error());
  BindFields(*s, d, kRowID);
  if (auto st = s->Exec(); !st) return std::unexpected(st.error());
  int64_t id = db_->LastInsertID();
  for (Parameter& p : d.Params) {
    p.DeviceID = id;
    // Each parameter is inserted as a copy, so the caller's Params keep their ids and only
    // DeviceID is written back. The inserts run one by one, so an error leaves the device and
    // earlier parameters stored unless the call runs inside InTransaction.
    Parameter copy = p;
    if (auto created = CreateParam(copy); !created) return std::unexpected(created.error());
  }
  return id;
}

Status Store::UpdateDevice(Device& d) {
  d.applyDefaults();
  auto guard = lock();
  // Only the device row is written; its Params are not touched here.
  auto s = db_->Prepare(kUpdateDevice);
  if (!s) return std::unexpected(s.error());
  s->Bind(BindFields(*s, d, kRowID | kInsertOnly), d.ID);
  return s->Exec();
}

Status Store::reorder(const std::string& query, const std::vector<int64_t>& ids, int64_t deviceID) {
  // All positions are written in one transaction, so an error leaves the previous order intact.
  return InTransaction([&]() -> Status {
    for (size_t i = 0; i < ids.size(); ++i) {
      auto stmt = db_->Prepare(query);
      if (!stmt) return std::unexpected(stmt.error());
      // Position i gets sort i+1, so ids {7, 3} give 7 sort 1 and 3 sort 2. For parameters,
      // device_id fills the third placeholder, so ids of another device match no row and keep
      // their sort; deviceID 0 binds no third value.
      stmt->BindAll(static_cast<int64_t>(i + 1), ids[i]);
      if (deviceID != 0) stmt->Bind(3, deviceID);
      if (auto st = stmt->Exec(); !st) return st;
    }
    return {};
  });
}

Status Store::ReorderDevices(const std::vector<int64_t>& ids) {
  return reorder("UPDATE devices SET sort = ? WHERE id = ?", ids, 0);
}

Status Store::ReorderParams(int64_t deviceID, const std::vector<int64_t>& ids) {
  return reorder("UPDATE parameters SET sort = ? WHERE id = ? AND device_id = ?", ids, deviceID);
}

Status Store::DeleteDevice(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare("DELETE FROM devices WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return s->Exec();
}

Status Store::RenameDevice(int64_t id, const std::string& name) {
  auto guard = lock();
  auto s = db_->Prepare("UPDATE devices SET name = ? WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(name, id);
  return s->Exec();
}

Result<std::vector<int64_t>> Store::DeviceIDsOfTemplate(const std::string& templateID) {
  auto guard = lock();
  auto s = db_->Prepare("SELECT id FROM devices WHERE template_id = ? ORDER BY id");
  if (!s) return std::unexpected(s.error());
  s->BindAll(templateID);
  // readDevicesInt reads the single id column of each row.
  return collect(*s, readDevicesInt);
}

// ---- parameters ----

Result<std::vector<Parameter>> Store::ListParams(int64_t deviceID) {
  auto guard = lock();
  // Equal sorts fall back to id, so parameters without a set order keep their creation order.
  auto s = db_->Prepare(kSelectParams + " WHERE device_id = ? ORDER BY sort, id");
  if (!s) return std::unexpected(s.error());
  s->BindAll(deviceID);
  return collect(*s, readParam);
}

Result<Parameter> Store::GetParam(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare(kSelectParams + " WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return one(*s, readParam);
}

Result<int64_t> Store::CreateParam(Parameter& p) {
  // The caller sets DeviceID beforehand; with foreign keys on, an id that names no device makes
  // the insert fail.
  p.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(kInsertParam);
  if (!s) return std::unexpected(s.error());
  BindFields(*s, p, kRowID);
  if (auto st = s->Exec(); !st) return std::unexpected(st.error());
  return db_->LastInsertID();
}

Status Store::UpdateParam(Parameter& p) {
  p.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(kUpdateParam);
  if (!s) return std::unexpected(s.error());
  s->Bind(BindFields(*s, p, kRowID | kInsertOnly), p.ID);
  return s->Exec();
}

Status Store::DeleteParam(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare("DELETE FROM parameters WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return s->Exec();
}

Status Store::RenameParam(int64_t id, const std::string& name) {
  auto guard = lock();
  auto s = db_->Prepare("UPDATE parameters SET name = ? WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(name, id);
  return s->Exec();
}

// ---- broker settings ----

Result<MQTTConfig> Store::GetMQTTConfig() {
  auto guard = lock();
  auto s = db_->Prepare(kSelectMQTT);
  if (!s) return std::unexpected(s.error());
  return one(*s, readMQTTConfig);
}

Status Store::SaveMQTTConfig(MQTTConfig& c) {
  // A zero port and an empty client id are replaced before storing, and the caller's record keeps
  // the replacements.
  if (c.Port == 0) c.Port = 1883;
  if (c.ClientID.empty()) c.ClientID = kDefaultClientID;
  auto guard = lock();
  auto s = db_->Prepare(kUpdateMQTT);
  if (!s) return std::unexpected(s.error());
  // The update's WHERE id = 1 has no placeholder, so only the SET fields are bound.
  BindFields(*s, c, 0);
  return s->Exec();
}

}  // namespace velmora::core
