// The web configuration file: HTTPS, client certificates, extra response
// headers and basic auth, in the YAML format Prometheus' own exporters read.
//
// Decoding is strict: a key this file does not know is an error, so a typo
// in a security setting never passes silently. Paths in the file are taken
// relative to the folder of the file. Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace spacetally::web {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// Protocol versions as OpenSSL numbers them (TLS1_VERSION ... TLS1_3_VERSION).
struct TlsServerConfig {
  // Either a file or inline PEM text for each of the three.
  std::string cert_file, cert;
  std::string key_file, key;
  std::string client_ca_file, client_ca;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::vector<std::string> client_allowed_sans;
  int min_version = 0x0303;  // TLS 1.2
  int max_version = 0x0304;  // TLS 1.3
  // OpenSSL names, translated from the IANA names of the file.
  std::vector<std::string> cipher_suites;
  // OpenSSL group names ("P-256", "X25519").
  std::vector<std::string> curve_preferences;
  bool prefer_server_cipher_suites = true;

  // HTTPS is on when the file gives a certificate and a key.
  bool enabled() const {
    return !(cert_file.empty() && cert.empty() && key_file.empty() && key.empty());
  }
};

struct WebConfig {
  TlsServerConfig tls;
  // Header name (canonical case) and value, set on every response.
  std::vector<std::pair<std::string, std::string>> headers;
  // "http2" was given: it has no effect here (HTTP/1.1 only).
  bool http2_given = false;
  // User name to bcrypt hash; empty means no authentication.
  std::map<std::string, std::string> users;
};

// Decodes the text of a web configuration file. `dir` is the folder relative
// paths are taken from. Errors name the key at fault and never carry a
// password hash.
[[nodiscard]] Result<WebConfig> DecodeWebConfig(std::string_view text, const std::string& dir);

// Reads and decodes the file at `path`.
[[nodiscard]] Result<WebConfig> ReadWebConfig(const std::string& path);

}  // namespace spacetally::web
