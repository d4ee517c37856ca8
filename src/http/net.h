// The names the HTTP server's parts share: Asio's and Beast's namespaces, the
// two kinds of stream a connection runs on, and how socket errors and peers
// are written.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace spacetally::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;  // NOLINT(readability-identifier-naming): as Asio names it
using TlsStream = ssl::stream<tcp::socket>;

// "1.2.3.4:80" or "[::1]:80".
std::string EndpointText(const tcp::endpoint& ep);

// The error of a socket call: "<op> <what>: <reason>", with the errno when
// the system gave one.
Error SysError(std::string_view op, std::string_view what, const beast::error_code& ec);

// What tells one client from another when they compete for the check
// threads: the address without the port. An IPv6 client usually holds a
// whole /64, so that prefix counts as one client.
std::string ClientKey(std::string_view remote);

}  // namespace spacetally::http
