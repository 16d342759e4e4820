/*
 * Implements the process-test helpers declared in the header: JSON calls against the running
 * bridge, a server-sent-events reader over a raw loopback socket, a thread counter read from
 * /proc, a mosquitto_sub watcher that reads its output file, and small JSON and SQLite checks.
 * Call reports an unexpected status as a non-fatal gtest failure, and the create helpers take the
 * new record's id from its answer. EventReader makes its socket in the constructor and hands it to
 * a background thread that connects, sends a GET, strips the head, decodes chunked coding and
 * splits events on blank lines. Accessors copy the shared vectors under mu_.
 */
#include "tests/api_testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cctype>

#include <gtest/gtest.h>

namespace velmora::testing {

// Parsing without exceptions means a non-JSON body never throws; the caller gets a discarded value
// instead.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// A null body is sent as an empty body, not as "null"; the answer is parsed even after a failed
// status so the test can go on.
json Call(const Bridge& b, const std::string& method, const std::string& path, const json& body, int expect) {
  HttpAnswer a = b.Request(method, path, body.is_null() ? "" : body.dump());
  if (a.status != expect) {
    ADD_FAILURE() << method << " " << path << " -> " << a.status << " " << a.body;
  }
  return Body(a);
}

int64_t CreateGateway(const Bridge& b, const json& body) {
  // Yields 0 when the answer object carries no "id".
  return Call(b, "POST", "/api/gateways", body).value("id", int64_t{0});
}

int64_t CreateDevice(const Bridge& b, const json& body) {
  return Call(b, "POST", "/api/devices", body).value("id", int64_t{0});
}

int64_t AddParam(const Bridge& b, int64_t deviceID, const json& body) {
  return Call(b, "POST", "/api/devices/" + std::to_string(deviceID) + "/params", body).value("id", int64_t{0});
}

json TcpGateway(const std::string& name, int port, bool enabled) {
  return {{"name", name},    {"connType", "tcpnative"}, {"host", "127.0.0.1"}, {"port", port},
          {"timeoutMs", 500}, {"gapMs", 5},             {"reconnectMs", 200},   {"enabled", enabled}};
}

// ---- EventReader ----

EventReader::EventReader(int port, const std::string& path, const std::string& headers) {
  // Taken before the thread starts, so arrival times in Times() are measured from a moment before
  // the connection exists.
  opened_ = std::chrono::steady_clock::now();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  thread_ = std::thread([this, port, path, headers] { run(port, path, headers); });
}

EventReader::~EventReader() { Close(); }

void EventReader::Close() {
  // shutdown wakes a recv blocked on the reader thread; the descriptor is closed only after the
  // join, so the thread never touches a closed or reused descriptor.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void EventReader::run(int port, std::string path, std::string headers) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect ends the reader with connected_ still false.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ended_ = true;
    return;
  }
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE; a short send
  // counts as failure.
  if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ended_ = true;
    return;
  }
  connected_ = true;
  std::string buffer;  // raw bytes not yet decoded
  std::string body;    // decoded chunk data not yet split into events
  bool inBody = false;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    // Zero or negative means the peer closed, an error occurred, or Close shut the socket down.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    if (!inBody) {
      // The head is kept without its blank line; any bytes after it stay in buffer as the start of
      // the body.
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::lock_guard lock(mu_);
      headers_ = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      inBody = true;
    }
    // Chunked transfer coding: size line, data, CRLF.
    bool last = false;
    for (;;) {
      auto eol = buffer.find("\r\n");
      if (eol == std::string::npos) break;
      // The size line is hex: "1a\r\n" announces 26 data bytes, and size 0 marks the last chunk.
      size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
      if (size == 0) {
        last = true;
        break;
      }
      // Waits for the whole chunk: size line, CRLF, data and trailing CRLF; with a 2-character
      // size line and 26 bytes of data that is 32 bytes.
      if (buffer.size() < eol + 2 + size + 2) break;
      body.append(buffer, eol + 2, size);
      buffer.erase(0, eol + 2 + size + 2);
    }
    // Every event decoded from one recv shares this one timestamp.
    auto now = std::chrono::steady_clock::now();
    for (;;) {
      // Events are split on "\n\n" and stored without it; an unfinished event stays in body until
      // more bytes arrive.
      auto sep = body.find("\n\n");
      if (sep == std::string::npos) break;
      std::lock_guard lock(mu_);
      events_.push_back(body.substr(0, sep));
      times_.push_back(now);
      body.erase(0, sep + 2);
    }
    if (last) break;
  }
  ended_ = true;
}

std::vector<std::string> EventReader::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::chrono::steady_clock::time_point> EventReader::Times() const {
  std::lock_guard lock(mu_);
  return times_;
}

size_t EventReader::Count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

// times_ is cleared along with the events, so Events and Times stay index-aligned after a Take.
std::vector<std::string> EventReader::Take() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(events_);
  times_.clear();
  taken_ += out.size();
  return out;
}

size_t EventReader::Total() const {
  std::lock_guard lock(mu_);
  return taken_ + events_.size();
}

std::string EventReader::Headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

bool EventReader::WaitCount(size_t n, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Count() >= n; }, limit);
}

int ThreadCount(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  // /proc/<pid>/task holds one entry per thread plus "." and "..", which are skipped; an
  // unreadable directory gives -1.
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// ---- TopicWatcher ----

TopicWatcher::TopicWatcher(const TempDir& dir, int brokerPort)
    : port_(brokerPort),
      log_(dir.file("topics-" + std::to_string(brokerPort) + ".log")),
      process_({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-v", "-t", "#"},
               log_) {}

bool TopicWatcher::WaitSubscribed() {
  // A probe message published until it comes back shows the subscription is in place.
  return WaitFor(
      [&] {
        // Each attempt publishes one probe and allows it 300 ms to show up in the log; attempts
        // repeat for up to 20 s.
        Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "velmora-test/probe", "-m", "x"},
                    log_ + ".pub");
        pub.Wait(std::chrono::seconds(5));
        return WaitFor([&] { return !Payloads("velmora-test/probe").empty(); }, std::chrono::milliseconds(300));
      },
      std::chrono::seconds(20));
}

// Re-reads the whole log on every call. Matching needs a space right after the topic, so for topic
// "a/b" the line "a/b 42" yields "42" while "a/bc 42" is skipped.
std::vector<std::string> TopicWatcher::Payloads(const std::string& topic) const {
  std::vector<std::string> out;
  std::string text = ReadFile(log_);
  size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() > topic.size() && line.compare(0, topic.size(), topic) == 0 && line[topic.size()] == ' ') {
      out.push_back(line.substr(topic.size() + 1));
    }
  }
  return out;
}

std::string DefaultBridgeID() {
  char name[256] = {};
  // Reading one byte less than the buffer keeps a terminating zero; a failing call or empty name
  // gives "velmora".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "velmora";
  std::string id(name);
  for (char& ch : id) {
    // The unsigned char cast keeps isalnum defined for bytes above 127; each such byte becomes its
    // own '-', so "my.host" gives "my-host". The result is capped at 64 characters.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') ch = '-';
  }
  return id.substr(0, 64);
}

std::vector<std::string> Keys(const std::string& objectText) {
  std::vector<std::string> keys;
  // ordered_json keeps keys in written order; text that is not a JSON object gives an empty list.
  auto v = nlohmann::ordered_json::parse(objectText, nullptr, false);
  if (!v.is_object()) return keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<int64_t> Ids(const json& entries) {
  std::vector<int64_t> ids;
  // An entry without "id" contributes 0.
  for (const auto& e : entries) ids.push_back(e.value("id", int64_t{0}));
  return ids;
}

std::string IntegrityCheck(const std::string& path, bool recover) {
  sqlite3* db = nullptr;
  // recover opens read-write so SQLite may roll back a journal left by a killed process; otherwise
  // read-only. On a failed open db may still be set and is closed after its message is taken.
  if (sqlite3_open_v2(path.c_str(), &db, recover ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return err;
  }
  std::string result;
  // Joins every column of every result row with "; ", so a sound file gives just "ok".
  auto collect = [](void* out, int n, char** values, char**) {
    auto* text = static_cast<std::string*>(out);
    for (int i = 0; i < n; ++i) *text += (text->empty() ? "" : "; ") + std::string(values[i] ? values[i] : "");
    return 0;
  };
  char* err = nullptr;
  if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &result, &err) != SQLITE_OK) {
    // A failing statement returns SQLite's error text in place of the check's rows.
    result = err ? err : "integrity_check failed";
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return result;
}

}  // namespace velmora::testing
