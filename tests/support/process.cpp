#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace velmora::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/velmora-test-XXXXXX";
  char* made = mkdtemp(tmpl);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The lowest port the kernel hands out to outgoing connections.
int ephemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  range >> low;
  return low > 0 ? low : 32768;
}

bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Chosen below the ephemeral range: a client that keeps connecting to a port where nothing listens
// yet (a broker or slave about to start) could otherwise be given that very port as its own and
// connect to itself, and the listener started later would then find the port taken.
int FreePort() {
  static std::mutex lock;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard hold(lock);
  int low = 10000, high = ephemeralLow() - 1;
  if (high <= low) high = low + 20000;
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(random);
    if (bindable(port)) return port;
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

Process::Process(const std::vector<std::string>& argv, const std::string& logFile, const std::string& cwd)
    : log_(logFile) {
  // Everything the child needs is made before the fork: in a threaded parent (and above all under
  // a sanitizer's allocator) the child may not allocate, since another thread can have held the
  // allocator's lock at the fork and the child would wait for it for ever.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && status_ < 0) Stop(SIGKILL, std::chrono::seconds(5));
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_), log_(std::move(other.log_)) {
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && status_ < 0) Stop(SIGKILL, std::chrono::seconds(5));
    pid_ = other.pid_;
    status_ = other.status_;
    log_ = std::move(other.log_);
    other.pid_ = -1;
  }
  return *this;
}

bool Process::running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  if (!WaitFor([&] { return !running(); }, limit)) return -1;
  return status_;
}

int Process::Stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  kill(pid_, signal);
  int st = Wait(limit);
  if (st >= 0) return st;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(5));
  return -1;
}

std::string Process::Output() const { return ReadFile(log_); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string BridgeBinary() {
  const char* bin = std::getenv("VELMORA_BIN");
  return bin ? bin : "velmora";
}

std::string SourceDir() {
  const char* dir = std::getenv("VELMORA_SOURCE");
  return dir ? dir : ".";
}

}  // namespace velmora::testing

namespace velmora::testing {
bool PortOpenLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace velmora::testing
