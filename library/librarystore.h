// The template library: a SQLite file of device templates (a header and an ordered list of
// register-map parameters each), separate from the configuration database. Built-in templates
// are written into it by SyncBuiltins at start-up; everything else only reads or deletes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/models.h"

namespace velmora::core::sqlite {
class Database;
}

namespace velmora {

// A device template. The store always reads it with its parameter list (an empty one when it
// has no rows); Params is nullopt only in a record built without one.
struct Template {
  std::string ID;  // compared byte for byte
  std::string Vendor;
  std::string Model;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string Icon;
  int32_t PollSeconds = 0;
  std::optional<std::vector<Parameter>> Params;
  int32_t BuiltinRev = 0;
  int32_t sortIdx = 0;  // catalogue position; written as the sort key, never read back
};

namespace library {

class LibraryStore;

// Opens (creating when missing, owner-only) and migrates the file at path, verbatim.
// Fails when the file cannot be opened or the create script fails; of kind ErrorKind::Damaged
// when the file is not a database or is corrupt.
Result<std::unique_ptr<LibraryStore>> OpenLibraryStore(const std::string& path);

// One connection for the life of the process; every operation takes the store's mutex, so
// threads may share the handle.
class LibraryStore {
 public:
  ~LibraryStore();
  LibraryStore(const LibraryStore&) = delete;
  LibraryStore& operator=(const LibraryStore&) = delete;

  // Closes the connection; later calls fail with "sql: database is closed".
  Status Close();

  // PRAGMA quick_check of the file: the empty text when it is sound, else its first problem.
  Result<std::string> QuickCheck();

  // Replaces the template whole (header and parameters) in one transaction; parameters are
  // stored with the record defaults applied and sort = position. Any failing statement rolls
  // back and is returned.
  Status SaveTemplate(const Template& t);
  // Every template in sort, then id order, each with its parameters. Any row that cannot be
  // converted (a NULL, an option list that is not one) or a failing query fails the whole list.
  Result<std::vector<Template>> ListTemplates();
  // One template with its parameters; NotFound ("sql: no rows in result set") for an unknown
  // id, a conversion error for a bad header or parameter row.
  Result<Template> GetTemplate(const std::string& id);
  // Deletes the template and, by cascade, its parameters. A missing id is not an error.
  Status DeleteTemplate(const std::string& id);

  // Seeds the built-in catalogue: inserts missing templates, rewrites those whose stored
  // revision is lower than the catalogue's, removes the retired ids. Returns the ids that were
  // rewritten (not first insertions), in catalogue order. On error the ids rewritten so far
  // come with it (see SyncResult).
  struct SyncResult {
    std::vector<std::string> rewritten;
    std::optional<Error> error;
  };
  SyncResult SyncBuiltins();

 private:
  friend Result<std::unique_ptr<LibraryStore>> OpenLibraryStore(const std::string& path);
  explicit LibraryStore(std::unique_ptr<core::sqlite::Database> db);

  Status migrate();
  Status saveLocked(const Template& t);
  Status deleteLocked(const std::string& id);
  Result<std::vector<Parameter>> paramsOf(const std::string& id);

  std::mutex mu_;
  std::unique_ptr<core::sqlite::Database> db_;
};

}  // namespace library
}  // namespace velmora
