/*
 * Moves a damaged database file, and whichever of its -wal, -shm and -journal files exist, to one
 * free name built from a local-time stamp. A name counts as taken when it or any of its three side
 * names exists, so a copy never lands beside another copy's log. The main file is moved before its
 * side files.
 */
#include "core/setaside.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::core {
namespace {

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link still marks a name as taken.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string stamp(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

Status move(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return Fail("переименовать " + from + " в " + to + " не удалось: " + std::strerror(errno));
}

}  // namespace

Result<std::string> SetAsideDamaged(const std::string& path, std::time_t now) {
  static constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};
  const std::string base = path + ".damaged-" + stamp(now);
  std::string target = base;
  auto taken = [&] {
    if (exists(target)) return true;
    for (const char* side : kSideFiles) {
      if (exists(target + side)) return true;
    }
    return false;
  };
  // Tries the bare stamp first, then -2 up to -100. When -100 is taken too, n reaches 101 and the
  // call fails without renaming anything.
  for (int n = 2; taken(); ++n) {
    if (n > 100) return Fail("нет свободного имени для " + base);
    target = base + "-" + std::to_string(n);
  }
  if (auto st = move(path, target); !st) return std::unexpected(st.error());
  for (const char* side : kSideFiles) {
    if (!exists(path + side)) continue;
    if (auto st = move(path + side, target + side); !st) return std::unexpected(st.error());
  }
  return target;
}

}  // namespace velmora::core
