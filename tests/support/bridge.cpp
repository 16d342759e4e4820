/*
 * Runs the bridge binary as a child process on a loopback port picked at construction, with its
 * two database files and its log in the caller's temporary folder, and drives it over HTTP. Start
 * must succeed before requests get answers, and the destructor stops the process.
 */
#include "tests/support/bridge.h"

#include <httplib.h>

namespace velmora::testing {

Bridge::Bridge(const TempDir& dir, std::vector<std::string> extra)
    : dir_(dir.path()), db_(dir.file("velmora.db")), lib_(dir.file("library.db")), extra_(std::move(extra)),
      port_(FreePort()) {}

Bridge::~Bridge() { Stop(); }

bool Bridge::Start() {
  std::vector<std::string> argv = {BridgeBinary(), "-addr", addr(), "-db", db_, "-libdb", lib_};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  process_ = Process(argv, dir_ + "/bridge.log", dir_);
  // Ready means /api/version answered 200 within 20 seconds. Polling also ends early when the
  // process exits, and the final running check turns that exit into a failure.
  return WaitFor([&] { return Get("/api/version").status == 200 || !process_.running(); },
                 std::chrono::seconds(20)) &&
         process_.running();
}

int Bridge::Stop(int signal) { return process_.Stop(signal, std::chrono::seconds(15)); }

HttpAnswer Bridge::Get(const std::string& path) const { return Request("GET", path); }

HttpAnswer Bridge::Request(const std::string& method, const std::string& path, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = h;
  req.body = body;
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  HttpAnswer answer;
  auto res = client.send(req);
  // No response at all (a refused connection, the 2 s connect time-out or the 10 s read time-out)
  // leaves status at 0.
  if (!res) return answer;
  answer.status = res->status;
  answer.body = res->body;
  answer.contentType = res->get_header_value("Content-Type");
  answer.cacheControl = res->get_header_value("Cache-Control");
  return answer;
}

}  // namespace velmora::testing
