// Test support: the real bridge binary on a free loopback port with temporary database files,
// driven over HTTP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velmora::testing {

struct HttpAnswer {
  int status = 0;  // 0 = no answer
  std::string body;
  std::string contentType;
  std::string cacheControl;
};

class Bridge {
 public:
  // Files live in `dir`; extra arguments go after the three options.
  explicit Bridge(const TempDir& dir, std::vector<std::string> extra = {});
  ~Bridge();
  bool Start();  // waits until GET /api/version answers
  int Stop(int signal = 15);

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string dbPath() const { return db_; }
  std::string libPath() const { return lib_; }
  std::string log() const { return process_.Output(); }
  Process& process() { return process_; }

  HttpAnswer Get(const std::string& path) const;
  HttpAnswer Request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

 private:
  std::string dir_;
  std::string db_;
  std::string lib_;
  std::vector<std::string> extra_;
  int port_;
  Process process_;
};

}  // namespace velmora::testing
