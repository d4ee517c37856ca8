// The listening side of the server: where "host:port" listens, and (as
// ServerCore's methods in acceptor.cpp) accepting clients, within the
// connection limit, and binding the listener.
#pragma once

#include <string>

#include "base/error.h"
#include "http/net.h"

namespace spacetally::http {

// The host and port of a listen address, as Go's net package splits them.
struct HostPort {
  std::string host;  // without brackets; empty: every interface
  std::string port;
};

// Splits a listen address; the errors are those of Go's net package
// ("listen tcp x: address x: missing port in address").
Result<HostPort> SplitListenAddress(const std::string& address);

// The endpoint to listen on; `prefix` (the start of error texts) then names
// it when a host was given.
Result<tcp::endpoint> ResolveListenAddress(tcp::resolver& resolver, const HostPort& hp,
                                           std::string& prefix);

}  // namespace spacetally::http
