#include "web/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "base/files.h"

namespace spacetally::web {
namespace {

namespace ssl = boost::asio::ssl;

// The most recent OpenSSL error of this thread as text, clearing the queue.
std::string OpenSslError() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  // "error:0480006C:PEM routines::no start line" -> "PEM routines::no start line"
  std::string text = buf;
  size_t colon = text.find(':', text.find(':') + 1);
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

// PEM text from the file or the inline value; `what` names the setting.
Result<std::string> Pem(const std::string& file, const std::string& inline_pem,
                        const std::string& what) {
  if (file.empty()) return inline_pem;
  Result<std::string> text = ReadFile(file);
  if (!text.ok()) return text.error().Wrap(what + ": ");
  return text;
}

std::string SettingName(const std::string& file, const std::string& key) {
  return file.empty() ? key : key + "_file " + file;
}

// Every Subject Alternative Name of a certificate as Go prints them: DNS
// names, e-mail addresses, URIs and IP addresses.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
      const ASN1_IA5STRING* s = name->d.ia5;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.ip;
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(ip);
      int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text))
        out.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

int VerifyMode(ClientAuth auth) {
  switch (auth) {
    case ClientAuth::kNoClientCert:
      return SSL_VERIFY_NONE;
    case ClientAuth::kRequestClientCert:
    case ClientAuth::kVerifyClientCertIfGiven:
      return SSL_VERIFY_PEER;
    case ClientAuth::kRequireAnyClientCert:
    case ClientAuth::kRequireAndVerifyClientCert:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

// Adds every certificate of a PEM bundle to the verification store and to
// the list of CA names sent in the certificate request.
Error AddClientCas(SSL_CTX* ctx, const std::string& pem, const std::string& what) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> owner(cert, &X509_free);
    if (X509_STORE_add_cert(store, cert) != 1 || SSL_CTX_add_client_CA(ctx, cert) != 1)
      return Error(what + ": " + OpenSslError());
    ++count;
  }
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  if (count == 0) return Error(what + ": no certificate found");
  return {};
}

// A key file protected by a pass phrase must fail, not prompt on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// Parsed here rather than by the context, so that a key of another
// certificate gets a message of its own rather than OpenSSL's.
Error UsePrivateKey(SSL_CTX* native, const std::string& pem, const std::string& what) {
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &NoPassword, nullptr), &EVP_PKEY_free);
  if (!pkey) return Error(what + ": " + OpenSslError());
  if (X509_check_private_key(SSL_CTX_get0_certificate(native), pkey.get()) != 1) {
    ERR_clear_error();
    return Error(what + ": the key does not match the certificate");
  }
  if (SSL_CTX_use_PrivateKey(native, pkey.get()) != 1) return Error(what + ": " + OpenSslError());
  return {};
}

// Both PEM texts are read before either is parsed: an unreadable file is
// reported ahead of a malformed certificate, whichever setting it is.
Error UseCertificateAndKey(ssl::context& ctx, const TlsServerConfig& c) {
  const std::string cert_what = SettingName(c.cert_file, "cert");
  Result<std::string> cert = Pem(c.cert_file, c.cert, cert_what);
  if (!cert.ok()) return cert.error();
  const std::string key_what = SettingName(c.key_file, "key");
  Result<std::string> key = Pem(c.key_file, c.key, key_what);
  if (!key.ok()) return key.error();

  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return Error(cert_what + ": " + OpenSslError());
  return UsePrivateKey(ctx.native_handle(), *key, key_what);
}

void SetProtocol(SSL_CTX* native, const TlsServerConfig& c) {
  // TLS 1.0 and 1.1 need SHA-1, which OpenSSL 3 refuses above security
  // level 0; an operator who asks for them gets them.
  if (c.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_min_proto_version(native, c.min_version);
  SSL_CTX_set_max_proto_version(native, c.max_version);

  // Compression invites CRIME; renegotiation could make a handler's
  // synchronous write wait for the client's input.
  long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (c.prefer_server_cipher_suites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(native, options);
}

// OpenSSL takes its lists of suites and groups as one colon-separated text.
std::string ColonList(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& s : items) list += (list.empty() ? "" : ":") + s;
  return list;
}

// An empty list leaves OpenSSL's defaults, which are sound; the suites are
// the TLS 1.2 and older ones, TLS 1.3's are not configurable.
Error SetAlgorithms(SSL_CTX* native, const TlsServerConfig& c) {
  if (!c.cipher_suites.empty()) {
    std::string list = ColonList(c.cipher_suites);
    if (c.min_version < TLS1_2_VERSION) list += ":@SECLEVEL=0";
    if (SSL_CTX_set_cipher_list(native, list.c_str()) != 1)
      return Error("cipher_suites: " + OpenSslError());
  }
  if (!c.curve_preferences.empty()) {
    std::string list = ColonList(c.curve_preferences);
    if (SSL_CTX_set1_groups_list(native, list.c_str()) != 1)
      return Error("curve_preferences: " + OpenSslError());
  }
  return {};
}

// Without a client CA setting nothing is added: the verification store stays
// empty, which the configuration's checks allow only where no chain is
// verified.
Error LoadClientCas(SSL_CTX* native, const TlsServerConfig& c) {
  if (c.client_ca_file.empty() && c.client_ca.empty()) return {};
  const std::string ca_what = SettingName(c.client_ca_file, "client_ca");
  Result<std::string> ca = Pem(c.client_ca_file, c.client_ca, ca_what);
  if (!ca.ok()) return ca.error();
  return AddClientCas(native, *ca, ca_what);
}

// Whether one of a certificate's Subject Alternative Names is in `allowed`.
bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
  for (const std::string& san : SubjectAltNames(cert)) {
    for (const std::string& a : allowed) {
      if (san == a) return true;
    }
  }
  return false;
}

// Request and RequireAny take any certificate; the two Verify types take
// only what chains to a client CA. Allowed SANs are checked on the leaf in
// every mode.
void SetClientVerification(ssl::context& ctx, const TlsServerConfig& c) {
  const bool verify_chain = c.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                            c.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  ctx.set_verify_mode(VerifyMode(c.client_auth));
  if (c.client_auth == ClientAuth::kNoClientCert) return;
  ctx.set_verify_callback(
      [verify_chain, sans = c.client_allowed_sans](bool preverified, ssl::verify_context& vc) {
        X509_STORE_CTX* store = vc.native_handle();
        if (!preverified && verify_chain) return false;
        if (X509_STORE_CTX_get_error_depth(store) != 0 || sans.empty()) return true;
        if (HasAllowedSan(X509_STORE_CTX_get_current_cert(store), sans)) return true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return false;
      });
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewTlsContext(const TlsServerConfig& c) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_default_passwd_cb(native, &NoPassword);

  if (Error err = UseCertificateAndKey(*ctx, c)) return err;
  SetProtocol(native, c);
  if (Error err = SetAlgorithms(native, c)) return err;

  // Sessions are resumable only within one context id; without one, OpenSSL
  // refuses to resume a session of a verified client.
  static constexpr unsigned char kSessionContext[] = "spacetally";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);

  if (Error err = LoadClientCas(native, c)) return err;
  SetClientVerification(*ctx, c);
  ERR_clear_error();
  return ctx;
}

}  // namespace spacetally::web
