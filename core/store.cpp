#include "core/store.h"

#include "core/json.h"
#include "core/models_json.h"
#include "core/sqlite.h"

#include <nlohmann/json.hpp>

namespace velmora::core {
namespace {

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
  enabled INTEGER NOT NULL DEFAULT 1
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
};

const char* kGatewayColumns =
    "id, name, host, port, conn_type, serial_device, baud, data_bits, parity, stop_bits, timeout_ms, gap_ms, "
    "reconnect_ms, enabled";

const char* kDeviceColumns =
    "id, gateway_id, name, type, icon, slave_id, poll_seconds, mqtt_prefix, template_id, enabled, sort";

const char* kParamColumns =
    "id, device_id, pkey, name, reg_type, address, quantity, data_type, word_order, byte_order, scale, offset, "
    "unit, access, widget, enum_json, vmin, vmax, vstep, poll_seconds, mqtt_topic, command_topic, enabled, sort, "
    "read_once, bit_mask, bit_shift, invalid_value, has_invalid, write_on, write_off, mqtt_bool_style, mqtt_retain";

std::string sql(const char* head, const char* columns, const char* tail) {
  return std::string(head) + columns + tail;
}

// Reads one row's columns in order, each checked against the kind of value its field takes. A
// row edited by hand or damaged on disk (a NULL, a text where a number belongs, an option list
// that is not one) ends the read with an error naming its table, id and column: read as zeros,
// or as a parameter without its options, it would reach lists, runners and backups as a quiet
// loss of configuration.
class RowReader {
 public:
  RowReader(const sqlite::Statement& s, const char* table) : s_(s), table_(table) {}

  int64_t Int() { return take(SQLITE_INTEGER, SQLITE_INTEGER, "целого числа") ? s_.Int(col_++) : (col_++, 0); }
  double Real() { return take(SQLITE_FLOAT, SQLITE_INTEGER, "числа") ? s_.Real(col_++) : (col_++, 0.0); }
  std::string Text() { return take(SQLITE_TEXT, SQLITE_TEXT, "текста") ? s_.Text(col_++) : (col_++, std::string()); }
  bool Flag() { return Int() != 0; }
  int32_t I32() { return static_cast<int32_t>(Int()); }
  uint16_t U16() { return static_cast<uint16_t>(Int() & 0xFFFF); }  // the low 16 bits, as stored

  std::optional<std::vector<EnumOpt>> Enum() {
    int column = col_;
    std::string text = Text();
    if (error_) return std::nullopt;
    auto options = EnumFromColumn(text);
    if (!options) {
      fail(column, options.error().text);
      return std::nullopt;
    }
    return std::move(*options);
  }

  Status status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  bool take(int type, int alsoType, const char* want) {
    if (error_) return false;
    int got = s_.Type(col_);
    if (got == type || got == alsoType) return true;
    fail(col_, std::string(typeName(got)) + " вместо " + want);
    return false;
  }

  static const char* typeName(int type) {
    switch (type) {
      case SQLITE_NULL: return "NULL";
      case SQLITE_INTEGER: return "целое число";
      case SQLITE_FLOAT: return "дробное число";
      case SQLITE_TEXT: return "текст";
      default: return "двоичные данные";
    }
  }

  void fail(int column, const std::string& problem) {
    std::string where = table_;
    if (s_.ColumnName(0) == "id" && s_.Type(0) == SQLITE_INTEGER) where += " id=" + std::to_string(s_.Int(0));
    error_ = Error{"повреждена запись " + where + ": в столбце " + s_.ColumnName(column) + " " + problem};
  }

  const sqlite::Statement& s_;
  const char* table_;
  int col_ = 0;
  std::optional<Error> error_;
};

template <class T>
Result<T> finish(const RowReader& r, T value) {
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return value;
}

Result<Gateway> readGateway(const sqlite::Statement& s) {
  RowReader r(s, "gateways");
  Gateway g;
  g.ID = r.Int();
  g.Name = r.Text();
  g.Host = r.Text();
  g.Port = r.I32();
  g.ConnType = r.Text();
  g.SerialDevice = r.Text();
  g.Baud = r.I32();
  g.DataBits = r.I32();
  g.Parity = r.Text();
  g.StopBits = r.I32();
  g.TimeoutMs = r.I32();
  g.GapMs = r.I32();
  g.ReconnectMs = r.I32();
  g.Enabled = r.Flag();
  return finish(r, std::move(g));
}

Result<Device> readDevice(const sqlite::Statement& s) {
  RowReader r(s, "devices");
  Device d;
  d.ID = r.Int();
  d.GatewayID = r.Int();
  d.Name = r.Text();
  d.Type = r.Text();
  d.Icon = r.Text();
  d.SlaveID = r.I32();
  d.PollSeconds = r.I32();
  d.MqttPrefix = r.Text();
  d.TemplateID = r.Text();
  d.Enabled = r.Flag();
  d.Sort = r.I32();
  return finish(r, std::move(d));
}

Result<Parameter> readParam(const sqlite::Statement& s) {
  RowReader r(s, "parameters");
  Parameter p;
  p.ID = r.Int();
  p.DeviceID = r.Int();
  p.PKey = r.Text();
  p.Name = r.Text();
  p.RegType = r.Text();
  p.Address = r.I32();
  p.Quantity = r.I32();
  p.DataType = r.Text();
  p.WordOrder = r.Text();
  p.ByteOrder = r.Text();
  p.Scale = r.Real();
  p.Offset = r.Real();
  p.Unit = r.Text();
  p.Access = r.Text();
  p.Widget = r.Text();
  p.Enum = r.Enum();
  p.VMin = r.Real();
  p.VMax = r.Real();
  p.VStep = r.Real();
  p.PollSeconds = r.I32();
  p.MqttTopic = r.Text();
  p.CommandTopic = r.Text();
  p.Enabled = r.Flag();
  p.Sort = r.I32();
  p.ReadOnce = r.Flag();
  p.BitMask = r.U16();
  p.BitShift = r.I32();
  p.InvalidValue = r.U16();
  p.HasInvalidValue = r.Flag();
  p.WriteOn = r.U16();
  p.WriteOff = r.U16();
  p.MqttBoolStyle = r.Text();
  p.MqttRetain = r.Flag();
  return finish(r, std::move(p));
}

Result<MQTTConfig> readMQTTConfig(const sqlite::Statement& s) {
  RowReader r(s, "mqtt_config");
  MQTTConfig c;
  c.Host = r.Text();
  c.Port = r.I32();
  c.UseTLS = r.Flag();
  c.TLSInsecure = r.Flag();
  c.Username = r.Text();
  c.Password = r.Text();
  c.ClientID = r.Text();
  c.BaseTopic = r.Text();
  c.Enabled = r.Flag();
  return finish(r, std::move(c));
}

// One integer of the devices table (a count, a sort, an id).
Result<int64_t> readDevicesInt(const sqlite::Statement& s) {
  RowReader r(s, "devices");
  int64_t n = r.Int();
  return finish(r, n);
}

std::string encodeEnum(const std::optional<std::vector<EnumOpt>>& options) {
  JsonWriter w;
  WriteEnum(w, options);
  return w.take();
}

// Binds the parameter's columns from pkey to mqtt_retain (31 values) starting at index 1.
void bindParam(sqlite::Statement& s, const Parameter& p) {
  s.BindAll(p.PKey, p.Name, p.RegType, p.Address, p.Quantity, p.DataType, p.WordOrder, p.ByteOrder, p.Scale,
            p.Offset, p.Unit, p.Access, p.Widget, encodeEnum(p.Enum), p.VMin, p.VMax, p.VStep, p.PollSeconds,
            p.MqttTopic, p.CommandTopic, p.Enabled, p.Sort, p.ReadOnce, static_cast<int64_t>(p.BitMask),
            p.BitShift, static_cast<int64_t>(p.InvalidValue), p.HasInvalidValue, static_cast<int64_t>(p.WriteOn),
            static_cast<int64_t>(p.WriteOff), p.MqttBoolStyle, p.retain());
}

const char* kParamWriteColumns =
    "pkey, name, reg_type, address, quantity, data_type, word_order, byte_order, scale, offset, unit, access, "
    "widget, enum_json, vmin, vmax, vstep, poll_seconds, mqtt_topic, command_topic, enabled, sort, read_once, "
    "bit_mask, bit_shift, invalid_value, has_invalid, write_on, write_off, mqtt_bool_style, mqtt_retain";

const char* kParamUpdate =
    "UPDATE parameters SET pkey=?, name=?, reg_type=?, address=?, quantity=?, data_type=?, word_order=?, "
    "byte_order=?, scale=?, offset=?, unit=?, access=?, widget=?, enum_json=?, vmin=?, vmax=?, vstep=?, "
    "poll_seconds=?, mqtt_topic=?, command_topic=?, enabled=?, sort=?, read_once=?, bit_mask=?, bit_shift=?, "
    "invalid_value=?, has_invalid=?, write_on=?, write_off=?, mqtt_bool_style=?, mqtt_retain=? WHERE id=?";

// Every row or an error: a row that cannot be read, or a step that fails part-way, fails the
// whole list rather than leaving a hole in it.
template <class T>
Result<std::vector<T>> collect(sqlite::Statement& s, Result<T> (*read)(const sqlite::Statement&)) {
  std::vector<T> rows;
  for (;;) {
    auto step = s.Step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return rows;
    auto row = read(s);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

template <class T>
Result<T> one(sqlite::Statement& s, Result<T> (*read)(const sqlite::Statement&)) {
  auto step = s.Step();
  if (!step) return std::unexpected(step.error());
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
  if (auto st = store->db_->Exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); !st) {
    return std::unexpected(st.error());
  }
  auto mode = store->db_->Prepare("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  if (auto st = mode->Step(); !st) return std::unexpected(st.error());
  if (auto st = store->migrate(); !st) return std::unexpected(st.error());
  return store;
}

// A column addition fails as a rule because the column is there already; one that finds the
// file damaged fails the open like the schema script does.
Status Store::migrate() {
  if (auto st = db_->Exec(kSchema); !st) return st;
  for (const char* statement : kMigrations) {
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
  if (auto st = db_->Exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT nested"); !st) return st;
  ++txDepth_;
  Status result = body();
  --txDepth_;
  if (!result) {
    (void)db_->Exec(outer ? "ROLLBACK" : "ROLLBACK TO nested; RELEASE nested");
    return result;
  }
  if (auto st = db_->Exec(outer ? "COMMIT" : "RELEASE nested"); !st) {
    (void)db_->Exec(outer ? "ROLLBACK" : "ROLLBACK TO nested; RELEASE nested");
    return st;
  }
  return {};
}

// ---- gateways ----

Result<std::vector<Gateway>> Store::ListGateways() {
  auto guard = lock();
  auto s = db_->Prepare(sql("SELECT ", kGatewayColumns, " FROM gateways ORDER BY id"));
  if (!s) return std::unexpected(s.error());
  return collect(*s, readGateway);
}

Result<Gateway> Store::GetGateway(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare(sql("SELECT ", kGatewayColumns, " FROM gateways WHERE id = ?"));
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return one(*s, readGateway);
}

Result<int64_t> Store::CreateGateway(Gateway& g) {
  g.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(
      "INSERT INTO gateways (name, host, port, conn_type, serial_device, baud, data_bits, parity, stop_bits, "
      "timeout_ms, gap_ms, reconnect_ms, enabled) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!s) return std::unexpected(s.error());
  s->BindAll(g.Name, g.Host, g.Port, g.ConnType, g.SerialDevice, g.Baud, g.DataBits, g.Parity, g.StopBits,
             g.TimeoutMs, g.GapMs, g.ReconnectMs, g.Enabled);
  if (auto st = s->Exec(); !st) return std::unexpected(st.error());
  return db_->LastInsertID();
}

Status Store::UpdateGateway(Gateway& g) {
  g.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(
      "UPDATE gateways SET name=?, host=?, port=?, conn_type=?, serial_device=?, baud=?, data_bits=?, parity=?, "
      "stop_bits=?, timeout_ms=?, gap_ms=?, reconnect_ms=?, enabled=? WHERE id=?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(g.Name, g.Host, g.Port, g.ConnType, g.SerialDevice, g.Baud, g.DataBits, g.Parity, g.StopBits,
             g.TimeoutMs, g.GapMs, g.ReconnectMs, g.Enabled, g.ID);
  return s->Exec();
}

Status Store::DeleteGateway(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare("DELETE FROM gateways WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return s->Exec();
}

Status Store::DeleteAllGateways() {
  auto guard = lock();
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
    auto params = ListParams(d.ID);
    if (!params) return std::unexpected(params.error());
    d.Params = std::move(*params);
  }
  return devices;
}

Result<std::vector<Device>> Store::ListDevices(int64_t gatewayID) {
  return readDevices(sql("SELECT ", kDeviceColumns, " FROM devices WHERE gateway_id = ? ORDER BY sort, id"),
                     gatewayID, true);
}

Result<std::vector<Device>> Store::ListAllDevices() {
  return readDevices(sql("SELECT ", kDeviceColumns, " FROM devices ORDER BY sort, gateway_id, id"), 0, false);
}

Result<Device> Store::GetDevice(int64_t id) {
  auto devices = readDevices(sql("SELECT ", kDeviceColumns, " FROM devices WHERE id = ?"), id, true);
  if (!devices) return std::unexpected(devices.error());
  if (devices->empty()) return Fail("sql: no rows in result set", ErrorKind::NotFound);
  return std::move(devices->front());
}

Result<bool> Store::SlaveIDTaken(int64_t gatewayID, int32_t slaveID, int64_t excludeDeviceID) {
  auto guard = lock();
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
  if (d.Sort == 0) {
    int64_t maxSort = 0;
    if (auto s = db_->Prepare("SELECT COALESCE(MAX(sort), 0) FROM devices")) {
      auto v = one(*s, readDevicesInt);
      if (v) maxSort = *v;
    }
    d.Sort = static_cast<int32_t>(maxSort + 1);
  }
  auto s = db_->Prepare(
      "INSERT INTO devices (gateway_id, name, type, icon, slave_id, poll_seconds, mqtt_prefix, template_id, "
      "enabled, sort) VALUES (?,?,?,?,?,?,?,?,?,?)");
  if (!s) return std::unexpected(s.error());
  s->BindAll(d.GatewayID, d.Name, d.Type, d.Icon, d.SlaveID, d.PollSeconds, d.MqttPrefix, d.TemplateID, d.Enabled,
             d.Sort);
  if (auto st = s->Exec(); !st) return std::unexpected(st.error());
  int64_t id = db_->LastInsertID();
  for (Parameter& p : d.Params) {
    p.DeviceID = id;
    Parameter copy = p;
    if (auto created = CreateParam(copy); !created) return std::unexpected(created.error());
  }
  return id;
}

Status Store::UpdateDevice(Device& d) {
  d.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(
      "UPDATE devices SET gateway_id=?, name=?, type=?, icon=?, slave_id=?, poll_seconds=?, mqtt_prefix=?, "
      "template_id=?, enabled=? WHERE id=?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(d.GatewayID, d.Name, d.Type, d.Icon, d.SlaveID, d.PollSeconds, d.MqttPrefix, d.TemplateID, d.Enabled,
             d.ID);
  return s->Exec();
}

Status Store::reorder(const std::string& query, const std::vector<int64_t>& ids, int64_t deviceID) {
  return InTransaction([&]() -> Status {
    for (size_t i = 0; i < ids.size(); ++i) {
      auto stmt = db_->Prepare(query);
      if (!stmt) return std::unexpected(stmt.error());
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
  return collect(*s, readDevicesInt);
}

// ---- parameters ----

Result<std::vector<Parameter>> Store::ListParams(int64_t deviceID) {
  auto guard = lock();
  auto s = db_->Prepare(sql("SELECT ", kParamColumns, " FROM parameters WHERE device_id = ? ORDER BY sort, id"));
  if (!s) return std::unexpected(s.error());
  s->BindAll(deviceID);
  return collect(*s, readParam);
}

Result<Parameter> Store::GetParam(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare(sql("SELECT ", kParamColumns, " FROM parameters WHERE id = ?"));
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return one(*s, readParam);
}

Result<int64_t> Store::CreateParam(Parameter& p) {
  p.applyDefaults();
  auto guard = lock();
  auto t = db_->Prepare(sql("INSERT INTO parameters (", kParamWriteColumns,
                            ", device_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  if (!t) return std::unexpected(t.error());
  bindParam(*t, p);
  t->Bind(32, p.DeviceID);
  if (auto st = t->Exec(); !st) return std::unexpected(st.error());
  return db_->LastInsertID();
}

Status Store::UpdateParam(Parameter& p) {
  p.applyDefaults();
  auto guard = lock();
  auto s = db_->Prepare(kParamUpdate);
  if (!s) return std::unexpected(s.error());
  bindParam(*s, p);
  s->Bind(32, p.ID);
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
  auto s = db_->Prepare(
      "SELECT host, port, use_tls, tls_insecure, username, password, client_id, base_topic, enabled "
      "FROM mqtt_config WHERE id = 1");
  if (!s) return std::unexpected(s.error());
  return one(*s, readMQTTConfig);
}

Status Store::SaveMQTTConfig(MQTTConfig& c) {
  if (c.Port == 0) c.Port = 1883;
  if (c.ClientID.empty()) c.ClientID = kDefaultClientID;
  auto guard = lock();
  auto s = db_->Prepare(
      "UPDATE mqtt_config SET host=?, port=?, use_tls=?, tls_insecure=?, username=?, password=?, client_id=?, "
      "base_topic=?, enabled=? WHERE id = 1");
  if (!s) return std::unexpected(s.error());
  s->BindAll(c.Host, c.Port, c.UseTLS, c.TLSInsecure, c.Username, c.Password, c.ClientID, c.BaseTopic, c.Enabled);
  return s->Exec();
}

}  // namespace velmora::core
