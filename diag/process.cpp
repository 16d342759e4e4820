// The process's own figures from /proc/self (Linux): resident pages from statm, CPU time and
// the start in clock ticks after boot from stat.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/report.h"

namespace velmora::diag {
namespace {

double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

ProcessFigures ReadProcess() {
  ProcessFigures p;
  const long page = sysconf(_SC_PAGESIZE);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (std::ifstream statm("/proc/self/statm"); statm) {
    uint64_t size = 0, resident = 0;
    if (statm >> size >> resident) p.residentBytes = resident * static_cast<uint64_t>(page);
  }
  if (std::ifstream stat("/proc/self/stat"); stat && ticks > 0) {
    std::string line;
    std::getline(stat, line);
    // The command name is in parentheses and may hold spaces: the fields follow the last ')'.
    size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0, start = 0;
      // Fields 3.. of proc(5): utime is the 14th field, stime the 15th, starttime the 22nd.
      for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
        if (i == 22) start = std::stoull(field);
      }
      p.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
      p.startTimeSeconds = bootTime() + static_cast<double>(start) / static_cast<double>(ticks);
    }
  }
  return p;
}

}  // namespace velmora::diag
