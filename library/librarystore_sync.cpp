// Seeding of the built-in catalogue into the library file (LibraryStore::SyncBuiltins).
#include <map>

#include "core/sqlite.h"
#include "library/library.h"
#include "library/librarystore.h"

namespace velmora::library {

namespace {

// Ids of earlier templates of the boiler adapter, superseded by "ecto-boiler-v2".
constexpr const char* kRetiredIDs[] = {"ecto-boiler", "ecto-boiler-v1"};

Result<std::map<std::string, int64_t>> storedRevisions(core::sqlite::Database& db) {
  auto st = db.Prepare("SELECT id, builtin_rev FROM lib_templates");
  if (!st) return std::unexpected(st.error());
  std::map<std::string, int64_t> revisions;
  while (true) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return revisions;
    if (st->IsNull(0) || st->IsNull(1)) continue;  // another tool's odd row: not ours to judge
    revisions[st->Text(0)] = st->Int(1);
  }
}

}  // namespace

LibraryStore::SyncResult LibraryStore::SyncBuiltins() {
  std::lock_guard lock(mu_);
  SyncResult result;
  auto revisions = storedRevisions(*db_);
  if (!revisions) {
    result.error = revisions.error();
    return result;
  }
  std::vector<Template> catalogue = Library();
  for (size_t i = 0; i < catalogue.size(); ++i) {
    Template& t = catalogue[i];
    auto stored = revisions->find(t.ID);
    bool present = stored != revisions->end();
    // An equal or higher stored revision is left alone, whatever other tools did to the rows.
    if (present && stored->second >= t.BuiltinRev) continue;
    t.sortIdx = static_cast<int32_t>(i);
    if (auto st = saveLocked(t); !st) {
      result.error = st.error();
      return result;
    }
    if (present) result.rewritten.push_back(t.ID);
  }
  for (const char* id : kRetiredIDs) {
    if (!revisions->contains(id)) continue;
    if (auto st = deleteLocked(id); !st) {
      result.error = st.error();
      return result;
    }
  }
  return result;
}

}  // namespace velmora::library
