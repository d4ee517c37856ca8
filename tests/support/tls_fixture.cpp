/*
 * Makes throwaway certificates by running the openssl command in the fixture's temporary
 * directory, and builds bcrypt hashes and basic authorization values. The constructor writes
 * openssl.cnf first, since each Make call reads it there; RenewServer later signs with the same
 * ca.key.
 */
#include "tls_fixture.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace spacetally::testing {
namespace {

constexpr char kOpensslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:scraper.example,email:ops@scraper.example
)";

}  // namespace

bool TlsFixture::Make(const std::string& name, const std::string& extensions, const std::string& cn,
                      const std::string& ca) {
  std::string cmd = "cd '" + dir_.path() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-days 2 -config openssl.cnf -extensions " +
                    extensions + " -keyout " + name + ".key -out " + name + ".pem -subj /CN=" + cn;
  // Without a CA the certificate is self-signed; with one, its .pem and .key must already be in
  // the directory.
  if (!ca.empty()) cmd += " -CA " + ca + ".pem -CAkey " + ca + ".key";
  std::string out;
  int rc = RunCommand(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return rc == 0;
}

TlsFixture::TlsFixture() {
  dir_.WriteFile("openssl.cnf", kOpensslConfig);
  // Each CA comes before what it signs, and the first failure skips the rest. The rogue client
  // shares the real one's extensions and subject, so its issuer sets it apart.
  ok_ = Make("ca", "ca", "test-ca", "") && Make("server", "server", "localhost", "ca") &&
        Make("client", "client", "scraper", "ca") && Make("rogue-ca", "ca", "rogue-ca", "") &&
        Make("rogue", "client", "scraper", "rogue-ca");
}

bool TlsFixture::RenewServer(const std::string& cn) { return Make("server", "server", cn, "ca"); }

std::string BcryptHash(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no bytes given, libxcrypt draws the salt's randomness itself; a cost it refuses gives an
  // empty string.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr)
    return "";
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  return hash ? hash : "";
}

std::string BasicHeader(const std::string& credentials) {
  // Four characters per started group of three bytes, plus the NUL EVP_EncodeBlock writes: 4 bytes
  // need 4 * 2 + 1 = 9, and the resize keeps 8.
  std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(credentials.data()),
                          static_cast<int>(credentials.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace spacetally::testing
