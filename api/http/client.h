// What a request handler may know of the connection its request came on. It is handed to the
// handler with the request; the handler never sees the socket or the server itself.
#pragma once

#include <functional>
#include <utility>

namespace velmora::api::http {

class Client {
 public:
  // A wake-up registered with OnEnd. Destroying it takes the wake-up back: once the destructor
  // has returned, the wake-up is neither running nor called again.
  class Watch {
   public:
    Watch() = default;
    explicit Watch(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Watch(Watch&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Watch& operator=(Watch&& other) noexcept {
      if (this != &other) {
        reset();
        cancel_ = std::exchange(other.cancel_, nullptr);
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }

   private:
    void reset() {
      if (cancel_) std::exchange(cancel_, nullptr)();
    }
    std::function<void()> cancel_;
  };

  virtual ~Client() = default;

  // Calls `wake` once when the client has closed its side of the connection or the server is
  // shutting down: on another thread, or at once on this one when that has already happened.
  // It is for waking whatever waits on the client's behalf, so it must be quick and must not
  // wait for anything.
  [[nodiscard]] virtual Watch OnEnd(std::function<void()> wake) = 0;
};

}  // namespace velmora::api::http
