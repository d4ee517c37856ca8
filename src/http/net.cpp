/*
 * Turns endpoints, socket errors and peer addresses into text; the functions share no state.
 */
#include "http/net.h"

#include <algorithm>

#include "base/strings.h"

namespace spacetally::http {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

Error SysError(std::string_view op, std::string_view what, const beast::error_code& ec) {
  std::string reason =
      ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message();
  std::string text(op);
  if (!what.empty()) text.append(" ").append(what);
  // Values of other categories are not errno numbers, so those errors carry 0.
  return Error::FromErrno(ec.category() == boost::system::system_category() ? ec.value() : 0,
                          text + ": " + reason);
}

std::string ClientKey(std::string_view remote) {
  size_t colon = remote.rfind(':');
  // Cuts at the last colon, so `remote` must end in a port: a bare "::1" would be cut to ":".
  std::string_view host = remote.substr(0, colon == std::string_view::npos ? remote.size() : colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) return std::string(host);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  if (addr.is_v6()) {
    asio::ip::address_v6::bytes_type bytes = addr.to_v6().to_bytes();
    // Zeroes the lower 8 of 16 bytes: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return addr.to_string();
}

}  // namespace spacetally::http
