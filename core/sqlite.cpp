/*
 * Implements the RAII wrappers over the SQLite C API. Database::Open prepares the file before
 * SQLite touches it: it creates a missing file with owner-only mode and refuses a non-empty file
 * without the SQLite header. It then opens a serialised connection. Prepare hands out Statements
 * that keep the raw connection for their error messages, and every failing call becomes an Error
 * through failWith, which decides whether the file counts as damaged.
 */
#include "core/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velmora::core::sqlite {
namespace {

// SQLITE_NOTADB: the file is not a database at all; SQLITE_CORRUPT: its pages are broken.
std::unexpected<Error> failWith(int rc, std::string message) {
  // Masks an extended result code down to its primary code in the low byte, so extended corrupt or
  // not-a-database codes are classified the same way.
  rc &= 0xFF;
  return Fail(std::move(message), rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB ? ErrorKind::Damaged : ErrorKind::Failed);
}

}  // namespace

// The moved-from statement gives up its handle, so only one destructor finalizes it.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failWith(rc, sqlite3_errmsg(db_));
}

Status Statement::Exec() {
  auto r = Step();
  if (!r) return std::unexpected(r.error());
  return {};
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::Real(int column) const { return sqlite3_column_double(stmt_, column); }
bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::Type(int column) const { return sqlite3_column_type(stmt_, column); }

std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : std::to_string(column);
}

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  // sqlite3_column_bytes is called after sqlite3_column_text, so it gives the length of the UTF-8
  // text just fetched. Passing that length keeps any embedded NUL bytes.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

namespace {

// Creating the file ourselves first fixes its mode before SQLite writes anything into it.
Status createOwnerOnly(const std::string& path) {
  // In-memory, temporary and URI names are left for SQLite to handle, since they name no plain
  // file to create here.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return Fail("unable to open database file " + path + ": " + std::strerror(errno));
}

// Every database file begins with these 16 bytes. A non-empty file without them is refused
// here, before SQLite opens it: SQLite would find the same, but closing the failed connection
// would also delete a -wal file lying beside it, which belongs with the damaged file.
Status checkHeader(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // SQLite says why
  char header[16] = {};
  ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating NUL: 16 bytes
  // An empty or unreadable file passes, and SQLite deals with it. A file of 1 to 15 bytes, or 16
  // bytes that differ from the magic, is reported as SQLITE_NOTADB and so as Damaged.
  if (n <= 0 || (n == sizeof header && std::memcmp(header, kMagic, sizeof header) == 0)) return {};
  return failWith(SQLITE_NOTADB, "file is not a database");
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  if (auto st = createOwnerOnly(path); !st) return std::unexpected(st.error());
  if (auto st = checkHeader(path); !st) return std::unexpected(st.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may return a handle even when opening fails. Its message is taken before the handle
    // is closed, and a null handle means SQLite could not allocate one.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return failWith(rc, message);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail("sql: database is closed");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return failWith(rc, sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt);
}

Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return Fail("sql: database is closed");
  // The copy gives sqlite3_exec the NUL-terminated text it needs, which a string_view need not end
  // with.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
    // The message comes from SQLite's allocator and must be freed with sqlite3_free; freeing null
    // does nothing.
    sqlite3_free(message);
    return failWith(rc, error);
  }
  return {};
}

Result<std::string> Database::QuickCheck() {
  auto check = Prepare("PRAGMA quick_check(1)");
  if (!check) return std::unexpected(check.error());
  auto row = check->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  std::string first = check->Text(0);
  // quick_check(1) stops after one problem, so the first row is either ok or that problem.
  return first == "ok" ? std::string() : first;
}

int64_t Database::LastInsertID() const { return sqlite3_last_insert_rowid(db_); }


Status Database::Close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close_v2(db_);
  // The handle is dropped even when close fails. Later Prepare and Exec calls then report a closed
  // database, and the destructor does not close it again.
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail("close failed");
  return {};
}

}  // namespace velmora::core::sqlite
