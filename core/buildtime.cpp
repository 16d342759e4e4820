/*
 * Reads the running program's path from /proc/self/exe and formats that file's modification time
 * in local time. Any failed step gives an empty string.
 */
#include "core/buildtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace velmora::core {

std::string buildTime() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  struct stat st{};
  if (stat(path, &st) != 0) return "";
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace velmora::core
