#include "core/store.h"

#include "core/json.h"
#include "core/models_json.h"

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

Gateway readGateway(const sqlite::Statement& s) {
  Gateway g;
  g.ID = s.Int(0);
  g.Name = s.Text(1);
  g.Host = s.Text(2);
  g.Port = static_cast<int32_t>(s.Int(3));
  g.ConnType = s.Text(4);
  g.SerialDevice = s.Text(5);
  g.Baud = static_cast<int32_t>(s.Int(6));
  g.DataBits = static_cast<int32_t>(s.Int(7));
  g.Parity = s.Text(8);
  g.StopBits = static_cast<int32_t>(s.Int(9));
  g.TimeoutMs = static_cast<int32_t>(s.Int(10));
  g.GapMs = static_cast<int32_t>(s.Int(11));
  g.ReconnectMs = static_cast<int32_t>(s.Int(12));
  g.Enabled = s.Int(13) != 0;
  return g;
}

Device readDevice(const sqlite::Statement& s) {
  Device d;
  d.ID = s.Int(0);
  d.GatewayID = s.Int(1);
  d.Name = s.Text(2);
  d.Type = s.Text(3);
  d.Icon = s.Text(4);
  d.SlaveID = static_cast<int32_t>(s.Int(5));
  d.PollSeconds = static_cast<int32_t>(s.Int(6));
  d.MqttPrefix = s.Text(7);
  d.TemplateID = s.Text(8);
  d.Enabled = s.Int(9) != 0;
  d.Sort = static_cast<int32_t>(s.Int(10));
  return d;
}

Parameter readParam(const sqlite::Statement& s) {
  Parameter p;
  p.ID = s.Int(0);
  p.DeviceID = s.Int(1);
  p.PKey = s.Text(2);
  p.Name = s.Text(3);
  p.RegType = s.Text(4);
  p.Address = static_cast<int32_t>(s.Int(5));
  p.Quantity = static_cast<int32_t>(s.Int(6));
  p.DataType = s.Text(7);
  p.WordOrder = s.Text(8);
  p.ByteOrder = s.Text(9);
  p.Scale = s.Real(10);
  p.Offset = s.Real(11);
  p.Unit = s.Text(12);
  p.Access = s.Text(13);
  p.Widget = s.Text(14);
  p.Enum = EnumFromColumn(s.Text(15));
  p.VMin = s.Real(16);
  p.VMax = s.Real(17);
  p.VStep = s.Real(18);
  p.PollSeconds = static_cast<int32_t>(s.Int(19));
  p.MqttTopic = s.Text(20);
  p.CommandTopic = s.Text(21);
  p.Enabled = s.Int(22) != 0;
  p.Sort = static_cast<int32_t>(s.Int(23));
  p.ReadOnce = s.Int(24) != 0;
  p.BitMask = static_cast<uint16_t>(s.Int(25) & 0xFFFF);
  p.BitShift = static_cast<int32_t>(s.Int(26));
  p.InvalidValue = static_cast<uint16_t>(s.Int(27) & 0xFFFF);
  p.HasInvalidValue = s.Int(28) != 0;
  p.WriteOn = static_cast<uint16_t>(s.Int(29) & 0xFFFF);
  p.WriteOff = static_cast<uint16_t>(s.Int(30) & 0xFFFF);
  p.MqttBoolStyle = s.Text(31);
  p.MqttRetain = s.Int(32) != 0;
  return p;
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

template <class T, class Read>
Result<std::vector<T>> collect(sqlite::Statement& s, Read read) {
  std::vector<T> rows;
  for (;;) {
    auto step = s.Step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return rows;
    rows.push_back(read(s));
  }
}

template <class T, class Read>
Result<T> one(sqlite::Statement& s, Read read) {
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

Status Store::migrate() {
  if (auto st = db_->Exec(kSchema); !st) return st;
  for (const char* statement : kMigrations) (void)db_->Exec(statement);
  return {};
}

Status Store::Close() {
  auto guard = lock();
  return db_->Close();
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
  return collect<Gateway>(*s, readGateway);
}

Result<Gateway> Store::GetGateway(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare(sql("SELECT ", kGatewayColumns, " FROM gateways WHERE id = ?"));
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return one<Gateway>(*s, readGateway);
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

// ---- devices ----

// The device rows are read completely and their statement released before the parameters
// are read: the connection holds one result set at a time.
Result<std::vector<Device>> Store::readDevices(const std::string& query, int64_t arg, bool withArg) {
  auto guard = lock();
  Result<std::vector<Device>> devices;
  {
    auto s = db_->Prepare(query);
    if (!s) return std::unexpected(s.error());
    if (withArg) s->BindAll(arg);
    devices = collect<Device>(*s, readDevice);
  }
  if (!devices) return devices;
  for (Device& d : *devices) {
    auto params = ListParams(d.ID);
    if (params) d.Params = std::move(*params);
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
  auto count = one<int64_t>(*s, [](const sqlite::Statement& st) { return st.Int(0); });
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

Result<int64_t> Store::CreateDevice(Device& d) {
  d.applyDefaults();
  auto guard = lock();
  if (d.Sort == 0) {
    int64_t maxSort = 0;
    if (auto s = db_->Prepare("SELECT COALESCE(MAX(sort), 0) FROM devices")) {
      auto v = one<int64_t>(*s, [](const sqlite::Statement& st) { return st.Int(0); });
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

// ---- parameters ----

Result<std::vector<Parameter>> Store::ListParams(int64_t deviceID) {
  auto guard = lock();
  auto s = db_->Prepare(sql("SELECT ", kParamColumns, " FROM parameters WHERE device_id = ? ORDER BY sort, id"));
  if (!s) return std::unexpected(s.error());
  s->BindAll(deviceID);
  return collect<Parameter>(*s, readParam);
}

Result<Parameter> Store::GetParam(int64_t id) {
  auto guard = lock();
  auto s = db_->Prepare(sql("SELECT ", kParamColumns, " FROM parameters WHERE id = ?"));
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return one<Parameter>(*s, readParam);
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
  return one<MQTTConfig>(*s, [](const sqlite::Statement& st) {
    MQTTConfig c;
    c.Host = st.Text(0);
    c.Port = static_cast<int32_t>(st.Int(1));
    c.UseTLS = st.Int(2) != 0;
    c.TLSInsecure = st.Int(3) != 0;
    c.Username = st.Text(4);
    c.Password = st.Text(5);
    c.ClientID = st.Text(6);
    c.BaseTopic = st.Text(7);
    c.Enabled = st.Int(8) != 0;
    return c;
  });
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
