// The HTTP server of the process: listens on the configured address, runs every connection on
// a thread of its own (so long-lived event streams never starve ordinary calls), drops clients
// that send a request too slowly or with too large a head, and shuts down within a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "api/http/client.h"
#include "core/error.h"

namespace velmora::api::http {

inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

class GuardedServer;

// Splits "host:port" (empty host = all interfaces; "[::1]:80" for IPv6).
Result<std::pair<std::string, int>> SplitListenAddress(const std::string& addr);

// The address to open in a browser on this machine for a listen address: its host as given
// (IPv6 in brackets), "localhost" when it listens on every interface (":8080", "0.0.0.0:80",
// "[::]:80"). An address without a port is returned after "http://" as it is. With tls the
// scheme is "https://".
std::string BrowseURL(const std::string& addr, bool tls = false);

class HttpServer {
 public:
  // Every request that passes the server's own checks, with the connection it came on.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, Client&)>;

  HttpServer(Handler handler, std::function<void(const httplib::Request&)> onArrival);
  ~HttpServer();

  // HTTPS instead of plain HTTP, before Listen (api/http/connection.h).
  Status UseTLS(const std::string& certFile, const std::string& keyFile);
  // Binds the listening socket; fails with a text that names the address and the reason.
  Status Listen(const std::string& addr);
  // Serves until Shutdown; returns an error when serving fails for another reason.
  Status Serve();
  // Stops accepting, wakes the handlers that wait on their clients (event streams end), and
  // waits for the requests in progress, but no longer than the limit. True when every
  // connection has ended.
  bool Shutdown(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<GuardedServer> server_;
  std::atomic<bool> shuttingDown_{false};
  // Whether Serve runs the accepting loop, and whether it has returned.
  std::mutex serveMutex_;
  std::condition_variable servedChanged_;
  bool serving_ = false;
  bool served_ = false;
  std::string addr_;
  int listenFd_ = -1;
};

}  // namespace velmora::api::http
