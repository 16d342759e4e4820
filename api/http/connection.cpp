#include "api/http/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "core/threadname.h"

namespace velmora::api::http {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// One connection's socket as the library reads and writes it, with the library's limit on each
// single read and write plus limits of our own on a request as a whole. The library alone
// lets a client hold a connection (and its thread) for ever by sending one byte every few
// seconds, and keeps every header line it is sent, without bound. So:
//   - the request line and headers must arrive within kHeadTime and come to at most kHeadBytes;
//   - a Range header may be at most kRangeLineBytes long: the library matches it against a
//     pattern with a recursive matcher whose depth grows with its length, and a thousand
//     bytes of it overflow a connection thread's stack;
//   - after kBodyGrace the body must have kept an average of at least kBodyRate bytes a second.
// A read that breaks a limit fails; the library then answers 400 where it still can and closes.
// One read buffer serves the whole connection, so pipelined requests are not lost between two
// requests. Over HTTPS the same limits hold for the decrypted bytes: the socket is then
// non-blocking and every wait for the peer is a poll within those limits, so a client that
// stops half-way through a TLS record cannot hold a read either.
class GuardedStream : public httplib::Stream {
 public:
  static constexpr Clock::duration kHeadTime = std::chrono::seconds(10);
  static constexpr size_t kHeadBytes = 64 * 1024;
  static constexpr size_t kRangeLineBytes = 256;
  static constexpr Clock::duration kBodyGrace = std::chrono::seconds(10);
  static constexpr size_t kBodyRate = 4 * 1024;

  GuardedStream(int fd, std::chrono::microseconds readTimeout, std::chrono::microseconds writeTimeout,
                SSL* tls = nullptr)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout), tls_(tls) {}

  // Called before each request of the connection.
  void StartRequest() {
    inHead_ = true;
    routed_ = false;
    readFailed_ = false;
    headBytes_ = 0;
    lineBytes_ = 0;
    started_ = Clock::now();
  }
  // Bytes read but not yet handed over, here or decrypted inside the TLS layer.
  bool buffered() const { return begin_ < end_ || (tls_ != nullptr && SSL_pending(tls_) > 0); }
  // Ends the connection after the current answer: what is left of the request is not read.
  void CloseAfterAnswer() { closeAfterAnswer_ = true; }
  // The request's head was read and understood (it reached routing). An answer to a request
  // that never got there is the library's refusal of a malformed head; the rest of that head
  // is still unread and must not be taken for the next request, so the connection ends.
  void MarkRouted() { routed_ = true; }
  // A failed read leaves the rest of the request unread as well.
  bool keepGoing() const { return routed_ && !closeAfterAnswer_ && !readFailed_; }
  bool refused() const { return closeAfterAnswer_; }

  bool is_readable() const override { return buffered() || waitFor(POLLIN, readWait()); }
  bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!fill()) return readFailed();
      if (!buffered()) return readFailed(0);  // the client closed its side
    }
    size_t n = std::min(size, end_ - begin_);
    if (!account(buffer_.data() + begin_, n)) return readFailed();
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (tls_ != nullptr) return writeTLS(ptr, size);
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t readFailed(ssize_t result = -1) {
    readFailed_ = true;
    return result;
  }

  // How long the next read may wait: the library's limit, cut short by the request's own.
  Clock::duration readWait() const {
    Clock::time_point limit = inHead_ ? started_ + kHeadTime
                                      : bodyStart_ + kBodyGrace + std::chrono::seconds(bodyBytes_ / kBodyRate);
    Clock::duration left = limit - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    return std::min<Clock::duration>(left, readTimeout_);
  }

  bool waitFor(short events, Clock::duration wait) const {
    auto deadline = Clock::now() + wait;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  bool fill() {
    begin_ = end_ = 0;
    if (tls_ != nullptr) return fillTLS();
    if (!waitFor(POLLIN, readWait())) return false;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n >= 0) {
        end_ = static_cast<size_t>(n);
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  // A record may arrive in pieces: each wait for the next one keeps to the request's limits.
  bool fillTLS() {
    for (;;) {
      int n = SSL_read(tls_, buffer_.data(), static_cast<int>(buffer_.size()));
      if (n > 0) {
        end_ = static_cast<size_t>(n);
        return true;
      }
      int err = SSL_get_error(tls_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return true;  // the client closed its side
      if (err == SSL_ERROR_WANT_READ) {
        if (!waitFor(POLLIN, readWait())) return false;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(POLLOUT, writeTimeout_)) return false;
      } else {
        ERR_clear_error();
        return false;
      }
    }
  }

  ssize_t writeTLS(const char* ptr, size_t size) {
    if (size == 0) return 0;
    for (;;) {
      int n = SSL_write(tls_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (n > 0) return n;
      int err = SSL_get_error(tls_, n);
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(POLLOUT, writeTimeout_)) return -1;
      } else if (err == SSL_ERROR_WANT_READ) {
        if (!waitFor(POLLIN, writeTimeout_)) return -1;
      } else {
        ERR_clear_error();
        return -1;
      }
    }
  }

  // Follows the bytes handed to the library: where the head ends (the first empty line) and
  // whether it stays within its size.
  bool account(const char* data, size_t n) {
    if (!inHead_) {
      bodyBytes_ += n;
      return true;
    }
    for (size_t i = 0; i < n && inHead_; ++i) {
      if (++headBytes_ > kHeadBytes) return false;
      if (data[i] == '\n') {
        if (lineBytes_ == 0) {
          inHead_ = false;
          bodyStart_ = Clock::now();
          bodyBytes_ = n - i - 1;
        }
        lineBytes_ = 0;
      } else if (data[i] != '\r') {
        if (lineBytes_ < lineStart_.size()) {
          lineStart_[lineBytes_] = static_cast<char>(std::tolower(static_cast<unsigned char>(data[i])));
        }
        ++lineBytes_;
        if (lineBytes_ > kRangeLineBytes && std::string_view(lineStart_.data(), lineStart_.size()) == "range:") {
          return false;
        }
      }
    }
    return true;
  }

  static void address(int (*get)(int, sockaddr*, socklen_t*), int fd, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host.data(), host.size(), serv.data(), serv.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host.data();
    port = std::atoi(serv.data());
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    address(get, fd_, ip, port);
  }

  int fd_;
  std::chrono::microseconds readTimeout_;
  std::chrono::microseconds writeTimeout_;
  SSL* tls_;
  std::array<char, 16 * 1024> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
  bool inHead_ = true;
  size_t headBytes_ = 0;
  size_t lineBytes_ = 0;
  std::array<char, 6> lineStart_{};
  Clock::time_point started_ = Clock::now();
  Clock::time_point bodyStart_;
  size_t bodyBytes_ = 0;
  bool closeAfterAnswer_ = false;
  bool routed_ = false;
  bool readFailed_ = false;
};

namespace {

constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Closes a connection so that an answer just written reaches the client. Unread request bytes
// would turn the close into a reset, which can destroy the answer before the client reads it,
// and a client still sending a body we refused (most send it all before they read) would find
// the connection gone. So what it still sends is read away first, until it stops for a second
// or closes, but for no more than a few seconds in all. `refused`: the last request was
// answered without reading its body, so more of it is on its way.
void closeGently(int fd, bool refused) {
  ::shutdown(fd, SHUT_WR);
  char buf[16 * 1024];
  if (refused || ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) > 0) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000))) <= 0) break;
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
  }
  ::close(fd);
}

// Refuses a connection on the accepting thread, where nothing may wait.
void refuse(socket_t sock) {
  ::send(sock, kUnavailable.data(), kUnavailable.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(sock);
}

// The TLS handshake of a new connection, within the time a request's head has: the socket is
// made non-blocking first, so a client that stalls half-way cannot hold the thread longer.
SSL* acceptTLS(SSL_CTX* ctx, int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  auto deadline = Clock::now() + GuardedStream::kHeadTime;
  for (;;) {
    int n = SSL_accept(ssl);
    if (n == 1) return ssl;
    int err = SSL_get_error(ssl, n);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    if (events == 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
    }
  }
}

// The accepting loop hands each accepted socket over through the task queue; it goes straight
// to process_and_close_socket, still on the accepting thread, which gives the connection its
// thread (or refuses it) with the socket in hand.
class AtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

void Connection::CloseAfterAnswer() { stream_.CloseAfterAnswer(); }

Client::Watch Connection::OnEnd(std::function<void()> wake) {
  uint64_t id = watcher_.Add(stream_.socket(), std::move(wake));
  if (id == 0) return Watch();
  return Watch([&watcher = watcher_, id] { watcher.Remove(id); });
}

GuardedServer::GuardedServer() {
  new_task_queue = [] { return new AtOnce; };
}

GuardedServer::~GuardedServer() {
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

Status GuardedServer::UseTLS(const std::string& certFile, const std::string& keyFile) {
  auto failed = [](const std::string& what, const std::string& file) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    return Fail(what + " " + file + ": " + reason);
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return failed("TLS:", "");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  Status result;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    result = failed("сертификат", certFile);
  } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = failed("ключ", keyFile);
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    result = failed("ключ не подходит к сертификату", certFile);
  }
  if (!result) {
    SSL_CTX_free(ctx);
    return result;
  }
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  tls_ = ctx;
  return {};
}

Connection* GuardedServer::ConnectionOf(const httplib::Request& req) const {
  std::lock_guard lock(requestsMutex_);
  auto it = requests_.find(&req);
  return it == requests_.end() ? nullptr : it->second;
}

// Connections are few on a board, but some are long-lived event streams: one small thread per
// connection keeps every one of them from holding up the rest. Their number is capped: each
// holds a thread, memory and a file descriptor, and a flood of connections must not use up the
// descriptors the Modbus and broker connections and the databases need (a service gets 1024).
// A connection over the cap, or one no thread can be made for, is answered 503 and closed at
// once.
bool GuardedServer::process_and_close_socket(socket_t sock) {
  struct Job {
    GuardedServer* server;
    socket_t sock;
    std::shared_ptr<Count> count;
  };
  bool full = false;
  {
    std::lock_guard lock(count_->mutex);
    full = count_->active >= kMaxConnections;
    if (!full) ++count_->active;
  }
  if (full) {
    refuse(sock);
    return false;
  }
  auto* job = new Job{this, sock, count_};
  auto body = [](void* arg) -> void* {
    std::unique_ptr<Job> job(static_cast<Job*>(arg));
    core::NameThread("http conn");
    job->server->serve(job->sock);
    job->count->Ended();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, body, job) == 0;
  pthread_attr_destroy(&attr);
  if (started) return true;
  delete job;
  count_->Ended();
  refuse(sock);
  return false;
}

void GuardedServer::serve(socket_t sock) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  SSL* tls = nullptr;
  if (tls_ != nullptr && (tls = acceptTLS(tls_, sock)) == nullptr) {
    ::close(sock);
    return;
  }
  GuardedStream stream(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                       seconds(write_timeout_sec_) + microseconds(write_timeout_usec_), tls);
  Connection connection(stream, watcher_);
  // Called once the request's head has been read and understood, just before routing.
  const httplib::Request* current = nullptr;
  const std::function<void(httplib::Request&)> setup = [&](httplib::Request& req) {
    stream.MarkRouted();
    current = &req;
    std::lock_guard lock(requestsMutex_);
    requests_[current] = &connection;
  };
  for (size_t left = keep_alive_max_count_; left > 0 && nextRequest(stream); --left) {
    stream.StartRequest();
    bool closed = false;
    bool ok = process_request(stream, left == 1, closed, setup);
    if (current != nullptr) {
      std::lock_guard lock(requestsMutex_);
      requests_.erase(std::exchange(current, nullptr));
    }
    if (!ok || closed || !stream.keepGoing()) break;
  }
  if (tls != nullptr) {
    // The peer learns that the answer is complete (close_notify); its own alert is not awaited.
    (void)SSL_shutdown(tls);
    ERR_clear_error();
    SSL_free(tls);
  }
  closeGently(sock, stream.refused());
}

bool GuardedServer::WaitIdle(Clock::time_point deadline) {
  std::unique_lock lock(count_->mutex);
  return count_->idle.wait_until(lock, deadline, [&] { return count_->active == 0; });
}

bool GuardedServer::nextRequest(GuardedStream& stream) const {
  if (svr_sock_ == INVALID_SOCKET) return false;
  if (stream.buffered()) return true;
  auto deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  // In short steps, so that a stopping server does not wait for idle connections.
  while (svr_sock_ != INVALID_SOCKET) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{stream.socket(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace velmora::api::http
