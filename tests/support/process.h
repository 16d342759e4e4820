// Test support: temporary folders, free loopback ports, child processes (the bridge binary,
// mosquitto, socat) started and stopped by their own pid, and bounded waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

// A fresh folder under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Polls cond every 10 ms until it holds or the limit passes; returns its last value.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A child process with standard output and error captured to a file.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& logFile, const std::string& cwd = "");
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends a signal and waits up to `limit` for the exit; returns the exit status (128+signal
  // when killed by a signal), or -1 when it had to be killed with SIGKILL.
  int Stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end by itself; -1 on time-out.
  int Wait(std::chrono::milliseconds limit);
  std::string Output() const;  // everything it wrote so far

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The bridge binary under test (set by CTest) and the source tree.
std::string BridgeBinary();
std::string SourceDir();

}  // namespace velmora::testing

namespace velmora::testing {
// True when a TCP connection to 127.0.0.1:port succeeds.
bool PortOpenLocal(int port);
}  // namespace velmora::testing
