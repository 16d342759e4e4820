// Setting a damaged database file aside: start-up moves a file that SQLite cannot open as a
// database out of the way, with its side files, and begins a fresh one, so that the bridge comes
// up and its page can restore a backup instead of failing at every start.
#pragma once

#include <ctime>
#include <string>

#include "core/error.h"

namespace velmora::core {

// Renames path to "<path>.damaged-YYYYMMDD-HHMMSS" (local time of `now`; "-2", "-3" … appended
// when that name is taken), and its -wal, -shm and -journal files, where present, to the same
// name with their suffix, so that the set-aside copy still opens together with its log. Returns
// the new name of the main file. Fails with the system's reason when a rename fails; a -wal left
// behind would be read into the fresh database, so that is a failure too.
Result<std::string> SetAsideDamaged(const std::string& path, std::time_t now);

}  // namespace velmora::core
