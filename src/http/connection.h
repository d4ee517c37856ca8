// One client connection: reading and parsing its requests, handing each to
// the handler, sending the answer, and closing. Built by the acceptor; the
// server sees it only as a Session.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/net.h"

namespace spacetally::http {

struct ServerCore;

// What the server keeps of a connection: enough to close it at shutdown, to
// make room at the connection limit, and to refuse it when request buffers
// take too much memory.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection on its strand unless a request is being answered.
  virtual void PostCloseIfIdle() = 0;
  // Closes the connection on its strand if it is still waiting for a request.
  virtual void PostCloseIfWaiting() = 0;
  // Refuses the request being read with 431, if one still is, giving up its
  // buffer.
  virtual void PostRefuseForMemory() = 0;
  // Bytes its request buffer holds; any thread.
  virtual size_t RequestBytes() const = 0;
  // Begins the connection on its strand: the TLS handshake, or the first read.
  virtual void PostStart() = 0;
};

// A connection on `socket` from `remote` ("host:port"), counted as open in
// the server's table at once; it speaks TLS with `context` when that is set.
// Nothing is read before PostStart.
std::shared_ptr<Session> NewConnection(ServerCore& srv, tcp::socket socket, std::string remote,
                                       std::shared_ptr<ssl::context> context);

}  // namespace spacetally::http
