// The server's TLS context, built from the decoded web configuration.
//
// A context is immutable once built and shared by every connection that
// handshakes with it; a changed configuration builds a new one, so
// connections already open keep the context they started with.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.h"
#include "web/config.h"

namespace spacetally::web {

// Loads certificate chain, key and client CAs (files or inline PEM), and sets
// protocol versions, cipher suites, curves and the client certificate policy.
// Errors name the setting and the file at fault.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(
    const TlsServerConfig& config);

}  // namespace spacetally::web
