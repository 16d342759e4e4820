// How the server reads and writes each client connection. One read buffer serves the whole
// connection, and a request is held to limits on its head (time, size, Range header length)
// and on the pace of its body, so that a slow or oversized request cannot keep a connection
// thread for ever or overflow its stack.
#pragma once

#include <httplib.h>

namespace velmora::api {

class GuardedStream;

// The library's server with every connection run over a GuardedStream, kept alive for as many
// requests and as long as the library's settings say.
class GuardedServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits for the next request of a kept-alive connection; false when there is none in time or
  // the server stops.
  bool nextRequest(GuardedStream& stream) const;
};

// For the checks made before a body is read, on the thread that serves the request; without a
// current connection they do nothing.
// The request's head was read and understood (it reached routing).
void MarkRouted();
// The connection ends after the current answer; what is left of the request is not read.
void CloseAfterAnswer();
// The socket of the connection this thread serves; -1 on a thread that serves none.
int CurrentSocket();
// The next connection this thread takes is answered 503 and closed at once, unread.
void RefuseNextConnection();

}  // namespace velmora::api
