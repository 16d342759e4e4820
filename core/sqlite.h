// A thin RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, and errors turned into values carrying SQLite's own message. A file that is not a
// database or whose content is corrupt gives errors of kind ErrorKind::Damaged, so that callers
// can tell a broken file from a locked, missing or unwritable one. Not thread-safe by itself;
// the stores that own a connection serialise their callers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmora::core::sqlite {

class Database;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, double value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, bool value) { return Bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& Bind(int index, int32_t value) { return Bind(index, static_cast<int64_t>(value)); }
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }

  // Binds all arguments from index 1 on.
  template <class... Args>
  Statement& BindAll(const Args&... args) {
    int i = 1;
    (Bind(i++, args), ...);
    return *this;
  }

  // Advances to the next row: true with a row, false when done, an error otherwise.
  Result<bool> Step();
  // Runs a statement that returns no rows.
  Status Exec();

  int64_t Int(int column) const;
  double Real(int column) const;
  std::string Text(int column) const;  // NULL reads as ""
  bool IsNull(int column) const;
  // The storage class of the column's value (SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT,
  // SQLITE_BLOB, SQLITE_NULL); ask before reading the value, which may convert it.
  int Type(int column) const;
  std::string ColumnName(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens or creates the file. A file that does not exist yet is created readable and
  // writable by its owner only, because it may hold secrets; existing files keep their mode.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<Statement> Prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Status Exec(std::string_view sql);
  // PRAGMA quick_check: the empty text when the file is sound, else the first problem it
  // reports. Fails when the check cannot run.
  Result<std::string> QuickCheck();
  int64_t LastInsertID() const;
  Status Close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace velmora::core::sqlite
