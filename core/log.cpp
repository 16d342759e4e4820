/*
 * Log stamps each line in local time before taking the lock. Under a mutex, it writes the line to
 * the installed sink or to stderr. The same mutex guards sink changes, so a line never meets a
 * half-swapped sink.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velmora::core {
namespace {

std::mutex logMutex;
LogSink logSink = nullptr;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace

void Log(std::string_view message) {
  std::string line = stamp();
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(logMutex);
  if (logSink != nullptr) {
    logSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(logMutex);
  logSink = sink;
}

}  // namespace velmora::core
