// Certificates made with the openssl command for one test, never committed:
// a CA, a server certificate for 127.0.0.1 and localhost, a client
// certificate (SAN DNS:scraper.example) from that CA, and a client
// certificate from an unrelated CA. EC P-256 keys, valid for two days.
#pragma once

#include <string>

#include "support.h"

namespace spacetally::testing {

class TlsFixture final {
 public:
  TlsFixture();  // fails the current test when openssl does not run
  TlsFixture(const TlsFixture&) = delete;
  TlsFixture& operator=(const TlsFixture&) = delete;

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  const TempDir& dir() const { return dir_; }

  // A fresh server certificate and key from the same CA, with the subject
  // common name `cn`, written over server.pem and server.key.
  bool RenewServer(const std::string& cn);

  // Files: ca.pem, server.pem, server.key, client.pem, client.key,
  // rogue.pem, rogue.key (signed by rogue-ca.pem).
 private:
  bool Make(const std::string& name, const std::string& extensions, const std::string& cn,
            const std::string& ca);

  TempDir dir_;
  bool ok_ = false;
};

// A bcrypt hash of `password` at `cost` (4 keeps tests fast), made with
// libxcrypt.
std::string BcryptHash(const std::string& password, int cost = 4);

// The value of an Authorization header carrying `credentials` ("user:password",
// any bytes) in the basic scheme.
std::string BasicHeader(const std::string& credentials);

}  // namespace spacetally::testing
