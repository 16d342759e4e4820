#include "library/librarystore.h"

#include "core/rows.h"
#include "core/sqlite.h"
#include "library/template_fields.h"

namespace velmora::library {

namespace {

using core::sqlite::Database;
using core::sqlite::Statement;

// IF NOT EXISTS leaves an existing file as it is, so only kAddColumns changes old tables. A new
// file also gets its six bit-level and write columns from kAddColumns: the 23 columns here plus
// those 6 make the 29 of lib_params. "offset" is quoted because OFFSET is an SQL keyword.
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

using core::ColumnList;
using core::Placeholders;
using core::RowReader;

// A template's parameter holds the register map only: the fields a device sets for itself have
// no column here.
const std::string kSelectHeaders = "SELECT " + ColumnList<Template>(0) + " FROM lib_templates";
// The sort column follows the record's own columns, so its placeholder is the last one and
// writeTemplate binds it separately.
const std::string kInsertHeader = "INSERT OR REPLACE INTO lib_templates (" + ColumnList<Template>(0) +
                                  ", sort) VALUES (" + Placeholders<Template>(0) + ",?)";
// Ordering by sort returns parameters in their saved positions; id decides between rows with equal
// sort keys, such as rows written by another tool.
const std::string kSelectParams = "SELECT " + ColumnList<Parameter>(kNotInTemplate) +
                                  " FROM lib_params WHERE template_id = ? ORDER BY sort, id";
// template_id takes placeholder 1, so insertParam binds the record's fields from position 2.
const std::string kInsertParam = "INSERT INTO lib_params (template_id, " + ColumnList<Parameter>(kNotInTemplate) +
                                 ") VALUES (?," + Placeholders<Parameter>(kNotInTemplate) + ")";

// A row written by another tool may hold a NULL: such a row cannot be turned into a record.
Status readHeader(const Statement& st, Template& t) {
  RowReader r(st, "lib_templates", RowReader::Check::NullsOnly);
  core::ReadFields(r, t, 0);
  return r.status();
}

// Parameters are stored with the record defaults applied and their position as the sort key.
Status insertParam(Database& db, const std::string& templateID, Parameter p, int32_t position) {
  p.applyDefaults();
  // Any Sort the caller set is overwritten. A parameter saved with Sort 99 at position 2 reads
  // back with sort 2.
  p.Sort = position;
  auto st = db.Prepare(kInsertParam);
  if (!st) return std::unexpected(st.error());
  st->Bind(1, std::string_view(templateID));
  core::BindFields(*st, p, kNotInTemplate, 2);
  return st->Exec();
}

// Runs no transaction of its own; saveLocked wraps it, so a failure at any step also undoes the
// header write and the delete. Because every row is deleted before the inserts, parameters missing
// from the new list disappear.
Status writeTemplate(Database& db, const Template& t) {
  auto header = db.Prepare(kInsertHeader);
  if (!header) return std::unexpected(header.error());
  // BindFields returns the next free position, which is the trailing sort placeholder.
  header->Bind(core::BindFields(*header, t, 0), t.sortIdx);
  if (auto st = header->Exec(); !st) return st;
  auto clear = db.Prepare("DELETE FROM lib_params WHERE template_id = ?");
  if (!clear) return std::unexpected(clear.error());
  if (auto st = clear->BindAll(t.ID).Exec(); !st) return st;
  // nullopt leaves the template with no parameter rows, just as an empty list does.
  if (!t.Params) return {};
  for (size_t i = 0; i < t.Params->size(); ++i) {
    // Position i becomes the sort key: saving {c, z} stores c at 0 and z at 1. The first failed
    // insert stops the loop.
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
  // The constructor is private, so the store is built with new here instead of make_unique.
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
    // Only an error of kind Damaged stops here; every other failing ALTER is skipped and the next
    // one runs.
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

// Does not take mu_, so SyncBuiltins can call it while already holding the lock. mu_ is a plain
// std::mutex, and locking it again on the same thread is undefined.
Status LibraryStore::saveLocked(const Template& t) {
  if (auto st = db_->Exec("BEGIN"); !st) return st;
  if (auto st = writeTemplate(*db_, t); !st) {
    (void)db_->Exec("ROLLBACK");
    return st;
  }
  // A failed COMMIT may leave the transaction open, so it is rolled back to keep the connection
  // usable for the next save.
  if (auto st = db_->Exec("COMMIT"); !st) {
    (void)db_->Exec("ROLLBACK");
    return st;
  }
  return {};
}

// The caller must hold mu_. The first unreadable row fails the whole list, so a template is never
// returned with only part of its parameters.
Result<std::vector<Parameter>> LibraryStore::paramsOf(const std::string& id) {
  auto st = db_->Prepare(kSelectParams);
  if (!st) return std::unexpected(st.error());
  st->BindAll(id);
  const std::string owner = "шаблона " + id;
  std::vector<Parameter> out;
  while (true) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    // At the end of the rows a template without parameter rows gets an empty vector, never
    // nullopt.
    if (!*row) return out;
    RowReader r(*st, "lib_params", RowReader::Check::NullsOnly, owner);
    Parameter p;
    core::ReadFields(r, p, kNotInTemplate);
    if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(p));
  }
}

Result<std::vector<Template>> LibraryStore::ListTemplates() {
  std::lock_guard lock(mu_);
  std::vector<Template> out;
  {
    // The header statement is finished before any parameter query runs on the connection.
    auto st = db_->Prepare(kSelectHeaders + " ORDER BY sort, id");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      Template t;
      if (auto ok = readHeader(*st, t); !ok) return std::unexpected(ok.error());
      out.push_back(std::move(t));
    }
  }
  // Runs one parameter query per template, all while mu_ is held, so no save through this store
  // can land between the headers and their parameters.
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
    // Plain = on a TEXT column compares bytes, so neither Custom nor custom with a trailing space
    // matches custom.
    auto st = db_->Prepare(kSelectHeaders + " WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    st->BindAll(id);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail("sql: no rows in result set", ErrorKind::NotFound);
    if (auto ok = readHeader(*st, t); !ok) return std::unexpected(ok.error());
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
  // With foreign keys on, deleting the header removes its parameters by cascade. An unknown id
  // deletes zero rows and still succeeds.
  auto st = db_->Prepare("DELETE FROM lib_templates WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  return st->BindAll(id).Exec();
}

}  // namespace velmora::library
