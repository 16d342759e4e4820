// How the server takes and serves each client connection: every connection is admitted (or
// refused) on the accepting thread and then served on a thread of its own, over one read
// buffer, with a request held to limits on its head (time, size, Range header length) and on
// the pace of its body, so that a slow or oversized request cannot keep a connection thread
// for ever or overflow its stack.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <httplib.h>

#include "api/http/client.h"
#include "api/http/watcher.h"
#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::api::http {

// Client connections served at once; more are answered 503 and closed.
inline constexpr int kMaxConnections = 512;

class GuardedStream;

// One client connection as the handlers of its requests see it, and what the server's own
// checks may decide about it before a body is read.
class Connection : public Client {
 public:
  Connection(GuardedStream& stream, HangupWatcher& watcher) : stream_(stream), watcher_(watcher) {}

  // The connection ends after the current answer; what is left of the request is not read.
  void CloseAfterAnswer();
  Watch OnEnd(std::function<void()> wake) override;

 private:
  GuardedStream& stream_;
  HangupWatcher& watcher_;
};

// The library's server with every connection run over a GuardedStream on a thread of its own,
// kept alive for as many requests and as long as the library's settings say.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer();
  ~GuardedServer() override;

  // Serves HTTPS with the certificate (chain) and key, PEM files: every connection begins with
  // a TLS handshake, and the limits below hold for what it carries. Fails with a text naming
  // the file and OpenSSL's reason.
  Status UseTLS(const std::string& certFile, const std::string& keyFile);

  // The connection of a request in progress. The library hands its handlers the request and
  // the answer only, so each connection enters its request here while the request is served;
  // nullptr for any other request.
  Connection* ConnectionOf(const httplib::Request& req) const;
  // Wakes the handlers that wait on their clients, now and from now on: the server stops.
  void EndWaits() { watcher_.EndAll(); }
  // Waits for every connection to end, until the deadline; true when none is left.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  // The connections being served; shared with their threads, which may outlive a server whose
  // stop ran out of time.
  struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;
    void Ended() {
      std::lock_guard lock(mutex);
      --active;
      idle.notify_all();
    }
  };

  // On the accepting thread: admits the connection and starts its thread, or refuses it.
  bool process_and_close_socket(socket_t sock) override;
  // On the connection's thread: its requests one after another, then the close.
  void serve(socket_t sock);
  // Waits for the next request of a kept-alive connection; false when there is none in time or
  // the server stops.
  bool nextRequest(GuardedStream& stream) const;

  std::shared_ptr<Count> count_ = std::make_shared<Count>();
  HangupWatcher watcher_;
  SSL_CTX* tls_ = nullptr;
  mutable std::mutex requestsMutex_;
  std::unordered_map<const httplib::Request*, Connection*> requests_;
};

}  // namespace velmora::api::http
