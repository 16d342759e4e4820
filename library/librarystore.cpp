#include "library/librarystore.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/models_json.h"
#include "core/sqlite.h"

namespace velmora::library {

namespace {

using core::sqlite::Database;
using core::sqlite::Statement;

constexpr const char* kCreateScript = R"sql(
CREATE TABLE IF NOT EXISTS lib_templates (
  id           TEXT PRIMARY KEY,
  vendor       TEXT,
  model        TEXT,
  name         TEXT,
  description  TEXT,
  type         TEXT,
  icon         TEXT,
  poll_seconds INTEGER,
  sort         INTEGER DEFAULT 0,
  builtin_rev  INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS lib_params (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  template_id  TEXT NOT NULL REFERENCES lib_templates(id) ON DELETE CASCADE,
  pkey         TEXT,
  name         TEXT,
  reg_type     TEXT,
  address      INTEGER,
  quantity     INTEGER,
  data_type    TEXT,
  word_order   TEXT,
  byte_order   TEXT,
  scale        REAL,
  "offset"     REAL,
  unit         TEXT,
  access       TEXT,
  widget       TEXT,
  enum_json    TEXT,
  vmin         REAL,
  vmax         REAL,
  vstep        REAL,
  poll_seconds INTEGER,
  sort         INTEGER,
  enabled      INTEGER NOT NULL DEFAULT 1,
  read_once    INTEGER NOT NULL DEFAULT 0
);
)sql";

// Files written by earlier layouts lack some of these; on a current file each fails harmlessly
// because the column is already there.
constexpr const char* kAddColumns[] = {
    "ALTER TABLE lib_params ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE lib_params ADD COLUMN read_once INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lib_templates ADD COLUMN builtin_rev INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lib_params ADD COLUMN bit_mask INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lib_params ADD COLUMN bit_shift INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lib_params ADD COLUMN invalid_value INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lib_params ADD COLUMN has_invalid INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lib_params ADD COLUMN write_on INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lib_params ADD COLUMN write_off INTEGER NOT NULL DEFAULT 0",
};

constexpr const char* kHeaderColumns =
    "SELECT id, vendor, model, name, description, type, icon, poll_seconds, builtin_rev FROM lib_templates";

constexpr const char* kInsertParam =
    "INSERT INTO lib_params (template_id, pkey, name, reg_type, address, quantity, data_type, word_order,"
    " byte_order, scale, \"offset\", unit, access, widget, enum_json, vmin, vmax, vstep, poll_seconds, sort,"
    " enabled, read_once, bit_mask, bit_shift, invalid_value, has_invalid, write_on, write_off)"
    " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

constexpr const char* kSelectParams =
    "SELECT pkey, name, reg_type, address, quantity, data_type, word_order, byte_order, scale, \"offset\","
    " unit, access, widget, enum_json, vmin, vmax, vstep, poll_seconds, sort, enabled, read_once, bit_mask,"
    " bit_shift, invalid_value, has_invalid, write_on, write_off"
    " FROM lib_params WHERE template_id = ? ORDER BY sort, id";

// Reads columns of one row in order and remembers the first NULL, which a row written by
// another tool may hold: such a row cannot be turned into a record.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}
  std::string Text() { return check(col_, "string") ? st_.Text(col_++) : (col_++, std::string()); }
  int64_t Int() { return check(col_, "int64") ? st_.Int(col_++) : (col_++, 0); }
  double Real() { return check(col_, "float64") ? st_.Real(col_++) : (col_++, 0.0); }
  Status status() const { return error_ ? Status(std::unexpected(*error_)) : Status(); }
  void Fail(std::string text) {
    if (!error_) error_ = Error{std::move(text)};
  }

 private:
  bool check(int column, const char* type) {
    if (!st_.IsNull(column)) return true;
    if (!error_) {
      error_ = Error{"sql: Scan error on column index " + std::to_string(column) + ": converting NULL to " +
                     type + " is unsupported"};
    }
    return false;
  }
  const Statement& st_;
  int col_ = 0;
  std::optional<Error> error_;
};

std::string enumJson(const std::optional<std::vector<EnumOpt>>& options) {
  core::JsonWriter w;
  core::WriteEnum(w, options);
  return w.take();
}

// An option list that does not parse fails the row like a NULL does: a template handed out
// without the options would make devices without them.
Parameter readParam(RowReader& r, const std::string& templateID) {
  Parameter p;
  p.PKey = r.Text();
  p.Name = r.Text();
  p.RegType = r.Text();
  p.Address = static_cast<int32_t>(r.Int());
  p.Quantity = static_cast<int32_t>(r.Int());
  p.DataType = r.Text();
  p.WordOrder = r.Text();
  p.ByteOrder = r.Text();
  p.Scale = r.Real();
  p.Offset = r.Real();
  p.Unit = r.Text();
  p.Access = r.Text();
  p.Widget = r.Text();
  if (auto options = core::EnumFromColumn(r.Text())) {
    p.Enum = std::move(*options);
  } else {
    r.Fail("повреждена запись lib_params шаблона " + templateID + ": в столбце enum_json " + options.error().text);
  }
  p.VMin = r.Real();
  p.VMax = r.Real();
  p.VStep = r.Real();
  p.PollSeconds = static_cast<int32_t>(r.Int());
  p.Sort = static_cast<int32_t>(r.Int());
  p.Enabled = r.Int() != 0;
  p.ReadOnce = r.Int() != 0;
  p.BitMask = static_cast<uint16_t>(r.Int());
  p.BitShift = static_cast<int32_t>(r.Int());
  p.InvalidValue = static_cast<uint16_t>(r.Int());
  p.HasInvalidValue = r.Int() != 0;
  p.WriteOn = static_cast<uint16_t>(r.Int());
  p.WriteOff = static_cast<uint16_t>(r.Int());
  return p;
}

Template readHeader(RowReader& r) {
  Template t;
  t.ID = r.Text();
  t.Vendor = r.Text();
  t.Model = r.Text();
  t.Name = r.Text();
  t.Description = r.Text();
  t.Type = r.Text();
  t.Icon = r.Text();
  t.PollSeconds = static_cast<int32_t>(r.Int());
  t.BuiltinRev = static_cast<int32_t>(r.Int());
  return t;
}

Status insertParam(Database& db, const std::string& templateID, Parameter p, int32_t position) {
  p.applyDefaults();
  auto st = db.Prepare(kInsertParam);
  if (!st) return std::unexpected(st.error());
  st->BindAll(templateID, p.PKey, p.Name, p.RegType, p.Address, p.Quantity, p.DataType, p.WordOrder,
              p.ByteOrder, p.Scale, p.Offset, p.Unit, p.Access, p.Widget, enumJson(p.Enum), p.VMin, p.VMax,
              p.VStep, p.PollSeconds, position, p.Enabled, p.ReadOnce, int64_t{p.BitMask}, p.BitShift,
              int64_t{p.InvalidValue}, p.HasInvalidValue, int64_t{p.WriteOn}, int64_t{p.WriteOff});
  return st->Exec();
}

Status writeTemplate(Database& db, const Template& t) {
  auto header = db.Prepare(
      "INSERT OR REPLACE INTO lib_templates (id, vendor, model, name, description, type, icon, poll_seconds,"
      " sort, builtin_rev) VALUES (?,?,?,?,?,?,?,?,?,?)");
  if (!header) return std::unexpected(header.error());
  header->BindAll(t.ID, t.Vendor, t.Model, t.Name, t.Description, t.Type, t.Icon, t.PollSeconds, t.sortIdx,
                  t.BuiltinRev);
  if (auto st = header->Exec(); !st) return st;
  auto clear = db.Prepare("DELETE FROM lib_params WHERE template_id = ?");
  if (!clear) return std::unexpected(clear.error());
  if (auto st = clear->BindAll(t.ID).Exec(); !st) return st;
  if (!t.Params) return {};
  for (size_t i = 0; i < t.Params->size(); ++i) {
    if (auto st = insertParam(db, t.ID, (*t.Params)[i], static_cast<int32_t>(i)); !st) return st;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<LibraryStore>> OpenLibraryStore(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return std::unexpected(db.error());
  if (auto st = (*db)->Exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); !st) {
    return std::unexpected(st.error());
  }
  std::unique_ptr<LibraryStore> store(new LibraryStore(std::move(*db)));
  if (auto st = store->migrate(); !st) return std::unexpected(st.error());
  return store;
}

LibraryStore::LibraryStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
LibraryStore::~LibraryStore() = default;

Status LibraryStore::migrate() {
  std::lock_guard lock(mu_);
  if (auto st = db_->Exec(kCreateScript); !st) return st;
  for (const char* sql : kAddColumns) {
    if (auto st = db_->Exec(sql); !st && st.error().kind == ErrorKind::Damaged) return st;
  }
  return {};
}

Result<std::string> LibraryStore::QuickCheck() {
  std::lock_guard lock(mu_);
  return db_->QuickCheck();
}

Status LibraryStore::Close() {
  std::lock_guard lock(mu_);
  return db_->Close();
}

Status LibraryStore::SaveTemplate(const Template& t) {
  std::lock_guard lock(mu_);
  return saveLocked(t);
}

Status LibraryStore::saveLocked(const Template& t) {
  if (auto st = db_->Exec("BEGIN"); !st) return st;
  if (auto st = writeTemplate(*db_, t); !st) {
    (void)db_->Exec("ROLLBACK");
    return st;
  }
  if (auto st = db_->Exec("COMMIT"); !st) {
    (void)db_->Exec("ROLLBACK");
    return st;
  }
  return {};
}

Result<std::vector<Parameter>> LibraryStore::paramsOf(const std::string& id) {
  auto st = db_->Prepare(kSelectParams);
  if (!st) return std::unexpected(st.error());
  st->BindAll(id);
  std::vector<Parameter> out;
  while (true) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    RowReader r(*st);
    Parameter p = readParam(r, id);
    if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(p));
  }
}

Result<std::vector<Template>> LibraryStore::ListTemplates() {
  std::lock_guard lock(mu_);
  std::vector<Template> out;
  {
    // The header statement is finished before any parameter query runs on the connection.
    auto st = db_->Prepare(std::string(kHeaderColumns) + " ORDER BY sort, id");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      RowReader r(*st);
      Template t = readHeader(r);
      if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
      out.push_back(std::move(t));
    }
  }
  for (Template& t : out) {
    auto params = paramsOf(t.ID);
    if (!params) return std::unexpected(params.error());
    t.Params = std::move(*params);
  }
  return out;
}

Result<Template> LibraryStore::GetTemplate(const std::string& id) {
  std::lock_guard lock(mu_);
  Template t;
  {
    auto st = db_->Prepare(std::string(kHeaderColumns) + " WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    st->BindAll(id);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail("sql: no rows in result set", ErrorKind::NotFound);
    RowReader r(*st);
    t = readHeader(r);
    if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
  }
  auto params = paramsOf(t.ID);
  if (!params) return std::unexpected(params.error());
  t.Params = std::move(*params);
  return t;
}

Status LibraryStore::DeleteTemplate(const std::string& id) {
  std::lock_guard lock(mu_);
  return deleteLocked(id);
}

Status LibraryStore::deleteLocked(const std::string& id) {
  auto st = db_->Prepare("DELETE FROM lib_templates WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  return st->BindAll(id).Exec();
}

}  // namespace velmora::library
