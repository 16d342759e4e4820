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

#include "core/error.h"

namespace velmora::api {

inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Client connections served at once; more are answered 503 and closed.
inline constexpr int kMaxConnections = 512;

// Splits "host:port" (empty host = all interfaces; "[::1]:80" for IPv6).
Result<std::pair<std::string, int>> SplitListenAddress(const std::string& addr);

// The address to open in a browser on this machine for a listen address: its host as given
// (IPv6 in brackets), "localhost" when it listens on every interface (":8080", "0.0.0.0:80",
// "[::]:80"). An address without a port is returned after "http://" as it is.
std::string BrowseURL(const std::string& addr);

class HttpServer {
 public:
  explicit HttpServer(std::function<void(const httplib::Request&, httplib::Response&)> handler,
                      std::function<void(const httplib::Request&)> onArrival);
  ~HttpServer();

  // Binds the listening socket; fails with a text that names the address and the reason.
  Status Listen(const std::string& addr);
  // Serves until Shutdown; returns an error when serving fails for another reason.
  Status Serve();
  // Stops accepting, sets the shutting-down flag that event streams watch, and waits for the
  // requests in progress, but no longer than the limit. True when every connection has ended.
  bool Shutdown(std::chrono::milliseconds limit);

  bool shuttingDown() const { return shuttingDown_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> shuttingDown_{false};
  // Whether Serve runs the accepting loop, and whether it has returned.
  std::mutex serveMutex_;
  std::condition_variable servedChanged_;
  bool serving_ = false;
  bool served_ = false;
  std::string addr_;
  int listenFd_ = -1;
};

// True once the client of the connection this thread serves has closed its side of it. Event
// streams ask it between events, so a stream ends as soon as its browser tab goes away.
bool ClientGone();

}  // namespace velmora::api
