/*
 * Turns the YAML text of a web configuration into a WebConfig, or into an Error naming the line
 * where it is known. ReadWebConfig loads the file and hands DecodeWebConfig the text and the
 * file's folder; that parses the text and sends each top-level section to its own decoder. The
 * decoders walk their mappings through ForEachKey or a loop of their own and write straight into
 * the one WebConfig. The first fault throws through Fail, so a half-filled result never leaves
 * DecodeWebConfig. Rules that span several TLS keys wait for CheckTls, which runs after all
 * sections are decoded, as keys may come in any order.
 */
#include "web/config.h"

#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/duration.h"
#include "base/files.h"
#include "base/strings.h"
#include "yaml/yaml.h"

namespace spacetally::web {
namespace {

// Thrown only inside this file and caught by DecodeWebConfig.
struct DecodeError {
  // Complete as thrown, with the line prefix from Fail; DecodeWebConfig passes it on unchanged.
  std::string message;
};

[[noreturn]] void Fail(const YAML::Node& n, const std::string& what) {
  std::string at;
  if (n.Mark().line >= 0) at = "line " + std::to_string(n.Mark().line + 1) + ": ";
  throw DecodeError{at + what};
}

// Every key of a mapping, refusing unknown and repeated ones. A null node is
// an empty mapping.
void ForEachKey(const YAML::Node& n, const std::string& section,
                std::initializer_list<std::string_view> known,
                const std::function<void(const std::string&, const YAML::Node&)>& field) {
  // Lets a section whose value is left blank count as absent, so the defaults stay in force.
  if (n.IsNull()) return;
  if (!n.IsMap()) Fail(n, section + " must be a mapping");
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) Fail(kv.first, section + ": keys must be plain words");
    const std::string& key = kv.first.Scalar();
    bool ok = known.size() == 0;  // no list: the caller checks the keys
    for (std::string_view k : known) ok = ok || k == key;
    // Gives the full path in messages, such as "rate_limit.burst"; keys at the root have an empty
    // section and stand alone, without a leading dot.
    std::string where = section.empty() ? key : section + "." + key;
    if (!ok) Fail(kv.first, "unknown key " + Quote(where));
    // Checked before the callback runs, so a repeated key fails instead of overwriting the first
    // value.
    if (!seen.insert(key).second) Fail(kv.first, "key " + Quote(where) + " repeated");
    field(key, kv.second);
  }
}

// Null reads as empty text, so "cert_file:" with nothing after it is the same as leaving the key
// out. Numbers and booleans are scalars too and come back as they are spelled.
std::string Text(const YAML::Node& n, const std::string& key) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) Fail(n, key + " must be a text");
  return n.Scalar();
}

std::vector<std::string> TextList(const YAML::Node& n, const std::string& key) {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) Fail(n, key + " must be a list");
  // A null item is kept as an empty string, while a nested list or mapping fails under the name of
  // the list.
  for (const auto& item : n) out.push_back(Text(item, key));
  return out;
}

// The YAML 1.1 spellings, as the service's own configuration file takes
// them; a quoted "true" is a text.
bool Bool(const YAML::Node& n, const std::string& key) {
  // A null node is no scalar, so a key such as "http2:" without a value falls through to the error
  // rather than meaning false.
  if (n.IsScalar()) {
    yaml::Scalar s = yaml::Resolve(n);
    if (s.kind == yaml::Scalar::Kind::kBool) return s.b;
  }
  Fail(n, key + " must be true or false");
}

std::string Resolve(const std::string& dir, const std::string& path) {
  // Empty must stay empty: joined with a folder it would become non-empty, and
  // TlsServerConfig::enabled and CheckTls would take the setting as given. With dir "/etc/web",
  // "tls/a.pem" becomes "/etc/web/tls/a.pem", while "/srv/a.pem" is kept.
  if (path.empty() || dir.empty() || path.front() == '/') return path;
  return (std::filesystem::path(dir) / path).string();
}

// The OpenSSL constants grow with the protocol version, which is what lets CheckTls compare
// minimum and maximum as plain integers. A key without a value is an error here, not the default.
int Version(const YAML::Node& n, const std::string& key) {
  static const std::pair<std::string_view, int> kVersions[] = {
      {"TLS10", TLS1_VERSION},
      {"TLS11", TLS1_1_VERSION},
      {"TLS12", TLS1_2_VERSION},
      {"TLS13", TLS1_3_VERSION},
  };
  std::string v = Text(n, key);
  for (const auto& [name, number] : kVersions) {
    if (v == name) return number;
  }
  Fail(n, key + ": unknown TLS version " + Quote(v) + " (TLS10, TLS11, TLS12 or TLS13)");
}

// The empty entry in the table makes a blank value mean the default, no client certificate. Names
// are matched with their exact case.
ClientAuth ClientAuthType(const YAML::Node& n) {
  static const std::pair<std::string_view, ClientAuth> kTypes[] = {
      {"", ClientAuth::kNoClientCert},
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  std::string v = Text(n, "client_auth_type");
  for (const auto& [name, type] : kTypes) {
    if (v == name) return type;
  }
  Fail(n, "invalid client_auth_type " + Quote(v));
}

// IANA suite names as the file writes them, OpenSSL's names as the library
// wants them. TLS 1.3 suites are not configurable, as in the Go toolkit.
std::string CipherSuite(const YAML::Node& n) {
  std::string iana = Text(n, "cipher_suites");
  // OpenSSL answers "(NONE)" for a name it does not know, never a null pointer, so the result can
  // be compared directly. TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 becomes
  // ECDHE-RSA-AES128-GCM-SHA256.
  const char* name = OPENSSL_cipher_name(iana.c_str());
  // Go also knows the ChaCha20 suites without their hash suffix.
  if (std::string_view(name) == "(NONE)") name = OPENSSL_cipher_name((iana + "_SHA256").c_str());
  // OpenSSL's own names for TLS 1.3 suites keep the "TLS_" prefix while those of older suites lack
  // it, so the prefix on the translated name singles them out.
  if (std::string_view(name) == "(NONE)" || std::string_view(name).starts_with("TLS_")) {
    Fail(n, "cipher_suites: unknown or unconfigurable cipher suite " + Quote(iana));
  }
  return name;
}

// Returns the names that SetAlgorithms later joins for OpenSSL's group list; "CurveP256" comes out
// as "P-256".
std::string Curve(const YAML::Node& n) {
  static const std::pair<std::string_view, std::string_view> kCurves[] = {
      {"CurveP256", "P-256"},
      {"CurveP384", "P-384"},
      {"CurveP521", "P-521"},
      {"X25519", "X25519"},
  };
  std::string v = Text(n, "curve_preferences");
  for (const auto& [name, group] : kCurves) {
    if (v == name) return std::string(group);
  }
  Fail(n, "curve_preferences: unknown curve " + Quote(v) +
              " (CurveP256, CurveP384, CurveP521 or X25519)");
}

// A list of cipher suites or curves, each item translated to the library's
// name as it is read, so the first unknown item is the one reported. A null
// node is an empty list.
void DecodeNameList(const YAML::Node& n, const std::string& key,
                    std::string (*item)(const YAML::Node&), std::vector<std::string>& out) {
  if (!n.IsNull() && !n.IsSequence()) Fail(n, key + " must be a list");
  for (const auto& i : n) out.push_back(item(i));
}

// One key of tls_server_config. The *_file paths are taken relative to the
// folder of the web configuration, so the file and its PEM files can move
// together; inline PEM text is kept as written.
void DecodeTlsKey(const std::string& key, const YAML::Node& v, const std::string& dir,
                  TlsServerConfig& tls) {
  // ForEachKey has already refused unknown keys, so there is no final else. A key added to the
  // list in DecodeTls needs a branch here as well, or it would be accepted and ignored.
  if (key == "cert_file") tls.cert_file = Resolve(dir, Text(v, key));
  if (key == "key_file") tls.key_file = Resolve(dir, Text(v, key));
  if (key == "client_ca_file") tls.client_ca_file = Resolve(dir, Text(v, key));
  if (key == "cert") tls.cert = Text(v, key);
  if (key == "key") tls.key = Text(v, key);
  if (key == "client_ca") tls.client_ca = Text(v, key);
  if (key == "client_auth_type") tls.client_auth = ClientAuthType(v);
  if (key == "client_allowed_sans") tls.client_allowed_sans = TextList(v, key);
  if (key == "min_version") tls.min_version = Version(v, key);
  if (key == "max_version") tls.max_version = Version(v, key);
  if (key == "prefer_server_cipher_suites") tls.prefer_server_cipher_suites = Bool(v, key);
  if (key == "cipher_suites") DecodeNameList(v, key, &CipherSuite, tls.cipher_suites);
  if (key == "curve_preferences") DecodeNameList(v, key, &Curve, tls.curve_preferences);
}

// Only single values are judged here; whether they fit together is left to CheckTls.
void DecodeTls(const YAML::Node& n, const std::string& dir, TlsServerConfig& tls) {
  ForEachKey(n, "tls_server_config",
             {"cert_file", "key_file", "cert", "key", "client_auth_type", "client_ca_file",
              "client_ca", "client_allowed_sans", "min_version", "max_version", "cipher_suites",
              "curve_preferences", "prefer_server_cipher_suites"},
             [&](const std::string& key, const YAML::Node& v) { DecodeTlsKey(key, v, dir, tls); });
}

// The combinations that cannot work, refused at decoding so the start (or a
// reload) fails with a message instead of every handshake failing later.
void CheckTls(const YAML::Node& n, const TlsServerConfig& tls) {
  // Always throws, so each check below may rely on the earlier ones having passed. The node is the
  // whole section, so the line reported is that of the section, not of one key.
  auto fail = [&](const std::string& what) { Fail(n, "tls_server_config: " + what); };
  if (!tls.cert_file.empty() && !tls.cert.empty()) fail("cert and cert_file cannot both be set");
  if (!tls.key_file.empty() && !tls.key.empty()) fail("key and key_file cannot both be set");
  if (!tls.client_ca_file.empty() && !tls.client_ca.empty())
    fail("client_ca and client_ca_file cannot both be set");
  // True as soon as one of the four certificate and key settings is given, so a lone cert_file
  // passes this test and is then reported as "missing key_file".
  if (!tls.enabled()) {
    // Client settings without a server certificate would silently do nothing.
    if (n.IsMap() && n.size() > 0) fail("cert_file (or cert) and key_file (or key) are missing");
    return;
  }
  if (tls.cert_file.empty() && tls.cert.empty()) fail("missing cert_file");
  if (tls.key_file.empty() && tls.key.empty()) fail("missing key_file");
  // Defaults take part: "max_version: TLS11" alone fails, since the minimum stays at TLS 1.2
  // (0x0303 > 0x0302). Equal values are fine and pin a single version.
  if (tls.min_version > tls.max_version) fail("min_version is above max_version");
  bool has_ca = !tls.client_ca_file.empty() || !tls.client_ca.empty();
  bool verifies = tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                  tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  // With no CA the verification store stays empty, so no client certificate could ever chain to
  // it.
  if (verifies && !has_ca) fail("client_auth_type needs client_ca_file to verify against");
  if (has_ca && tls.client_auth == ClientAuth::kNoClientCert)
    fail("client_ca_file is set but client_auth_type asks for no client certificate");
  bool requires_cert = tls.client_auth == ClientAuth::kRequireAnyClientCert ||
                       tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  // kVerifyClientCertIfGiven does not count as requiring: a client could send no certificate at
  // all, and then there would be no name to compare with the list.
  if (!tls.client_allowed_sans.empty() && !requires_cert)
    fail("client_allowed_sans needs a client_auth_type that requires a certificate");
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths let one index serve both views in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
    // may be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns the spelling from the table, so later comparisons can use the exact name:
// "x-frame-options" comes back as "X-Frame-Options". The node serves only to place the error.
std::string CanonicalHeader(const YAML::Node& n, const std::string& name) {
  static const std::string_view kAllowed[] = {"Content-Security-Policy", "X-Frame-Options",
                                              "X-Content-Type-Options", "X-XSS-Protection",
                                              "Strict-Transport-Security"};
  for (std::string_view a : kAllowed) {
    if (EqualsIgnoreCase(name, a)) return std::string(a);
  }
  Fail(n, "http_server_config.headers: header " + Quote(name) + " cannot be set");
}

void DecodeHttp(const YAML::Node& n, WebConfig& c) {
  ForEachKey(n, "http_server_config", {"http2", "headers"},
             [&](const std::string& key, const YAML::Node& v) {
               if (key == "http2") {
                 (void)Bool(v, key);
                 // Set for true and false alike; the value is checked for its type and then
                 // dropped.
                 c.http2_given = true;
               }
               if (key != "headers") return;
               // The empty list switches off ForEachKey's own check of names; CanonicalHeader
               // refuses the ones not allowed.
               ForEachKey(
                   v, "http_server_config.headers", {},
                   [&](const std::string& name, const YAML::Node& value) {
                     std::string header = CanonicalHeader(value, name);
                     std::string text = Text(value, header);
                     // A line break would end the header early, and the rest of the value would go
                     // out as further header lines or as the body.
                     if (text.find_first_of("\r\n", 0) != std::string::npos ||
                         text.find('\0') != std::string::npos)
                       Fail(value, header + ": the value cannot hold a line break");
                     if (header == "X-Frame-Options" && !EqualsIgnoreCase(text, "deny") &&
                         !EqualsIgnoreCase(text, "sameorigin"))
                       Fail(value, "X-Frame-Options must be deny or sameorigin");
                     if (header == "X-Content-Type-Options" && !EqualsIgnoreCase(text, "nosniff"))
                       Fail(value, "X-Content-Type-Options must be nosniff");
                     // The name is stored in canonical case but the value as written, so "DENY"
                     // stays "DENY".
                     c.headers.emplace_back(header, text);
                   });
             });
}

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters of bcrypt's
// base-64 alphabet.
bool IsBcryptHash(std::string_view h) {
  // The length comes first so that the fixed indexes are in range: 4 characters of prefix, 2 of
  // cost, 1 "$" and 53 more make 60.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') ||
      h[3] != '$' || !IsDigit(h[4]) || !IsDigit(h[5]) || h[6] != '$')
    return false;
  // "$2y$10$" gives 1 * 10 + 0 = 10. Two digits can spell 0 to 99, but bcrypt defines only costs 4
  // to 31, so "03" and "32" are refused.
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char ch : h.substr(7)) {
    if (!IsAsciiLetter(ch) && !IsDigit(ch) && ch != '.' && ch != '/') return false;
  }
  return true;
}

// User names are free text, so there is no list of known keys to check against. A null section
// leaves the map empty, which means no authentication.
void DecodeUsers(const YAML::Node& n, WebConfig& c) {
  if (n.IsNull()) return;
  if (!n.IsMap()) Fail(n, "basic_auth_users must be a mapping of user names to bcrypt hashes");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) Fail(kv.first, "basic_auth_users: user names must be texts");
    const std::string& user = kv.first.Scalar();
    // The message names the user, never the hash.
    if (!kv.second.IsScalar() || !IsBcryptHash(kv.second.Scalar()))
      Fail(kv.second,
           "basic_auth_users: the password of user " + Quote(user) + " is not a bcrypt hash");
    // emplace keeps the first entry and reports false for a second one, so a repeated user is an
    // error rather than a silent choice between two passwords.
    if (!c.users.emplace(user, kv.second.Scalar()).second)
      Fail(kv.first, "basic_auth_users: user " + Quote(user) + " repeated");
  }
}

// The service has its own limit on the metrics path; a second, differently
// shaped bucket in this file would make the two hard to reason about, so only
// a switched-off limit is accepted.
void DecodeRateLimit(const YAML::Node& n) {
  int64_t interval = 0;
  // The value of burst is not looked at, so burst alone passes, as does an interval left blank.
  ForEachKey(n, "rate_limit", {"interval", "burst"},
             [&](const std::string& key, const YAML::Node& v) {
               if (key == "interval" && !v.IsNull()) {
                 std::string text = Text(v, key);
                 // A bare "0" has no unit, so it is taken here and does not depend on what
                 // ParseDuration accepts.
                 Result<int64_t> d = text == "0" ? Result<int64_t>(0) : ParseDuration(text);
                 if (!d.ok()) Fail(v, "rate_limit.interval: " + d.error().message());
                 interval = *d;
               }
             });
  if (interval != 0)
    Fail(n, "rate_limit is not supported in the web configuration; use the service's rate limit");
}

}  // namespace

Result<WebConfig> DecodeWebConfig(std::string_view text, const std::string& dir) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    WebConfig c;
    // An empty text, or one of comments only, is valid and gives the defaults: no TLS, no extra
    // headers, no users.
    if (root.IsNull()) return c;
    YAML::Node tls_node;
    ForEachKey(root, "",
               {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"},
               [&](const std::string& key, const YAML::Node& v) {
                 if (key == "tls_server_config") {
                   DecodeTls(v, dir, c.tls);
                   // A node is a handle into the parsed tree, so this keeps the section at hand
                   // for CheckTls's error positions without copying it.
                   tls_node = v;
                 }
                 if (key == "http_server_config") DecodeHttp(v, c);
                 if (key == "basic_auth_users") DecodeUsers(v, c);
                 if (key == "rate_limit") DecodeRateLimit(v);
               });
    // Comes after the whole walk, so a malformed user hash is reported ahead of a conflict between
    // TLS keys. Without a TLS section nothing can fail here, as the defaults leave TLS off.
    if (tls_node) CheckTls(tls_node, c.tls);
    return c;
  } catch (const DecodeError& e) {
    return Error(e.message);
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception, so this handler has to stand before the general
    // one to be reached.
    return yaml::ParserError(e);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

Result<WebConfig> ReadWebConfig(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  // "/etc/web/web.yml" gives "/etc/web". A bare "web.yml" gives an empty folder, and Resolve then
  // leaves relative paths to the working directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  Result<WebConfig> c = DecodeWebConfig(*text, dir);
  // The decoder sees only text and knows lines but not the file, so the path is added here.
  if (!c.ok()) return c.error().Wrap(path + ": ");
  return c;
}

}  // namespace spacetally::web
