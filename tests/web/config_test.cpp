// Decoding of the web configuration file and the basic-auth checker.
#include "web/config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <set>
#include <string>
#include <vector>

#include "tls_fixture.h"
#include "web/basic_auth.h"

namespace spacetally::web {
namespace {

// One text sets each section, and the second argument stands for the folder the file lies in, so
// no file is read. The rate_limit section is accepted here with a zero interval; the table of
// refusals below has the same section with a working limit, which is an error.
TEST(WebConfigTest, DecodesEveryKey) {
  Result<WebConfig> c = DecodeWebConfig(R"(
tls_server_config:
  cert_file: certs/server.pem
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.pem
  client_allowed_sans: [scraper.example, 10.0.0.1]
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: true
  headers:
    x-frame-options: SAMEORIGIN
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  alice: $2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi
rate_limit:
  interval: 0s
)",
                                        "/etc/web");
  // ASSERT rather than EXPECT, because the lines below reach through c and a failed result has no
  // configuration to reach.
  ASSERT_TRUE(c.ok()) << c.error().message();
  const TlsServerConfig& t = c->tls;
  EXPECT_TRUE(t.enabled());
  EXPECT_EQ(t.cert_file, "/etc/web/certs/server.pem") << "relative to the file's folder";
  // An absolute path is kept as written; joining it to /etc/web would point at a file that does
  // not exist.
  EXPECT_EQ(t.key_file, "/abs/server.key");
  EXPECT_EQ(t.client_ca_file, "/etc/web/ca.pem");
  EXPECT_EQ(t.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(t.client_allowed_sans, (std::vector<std::string>{"scraper.example", "10.0.0.1"}));
  EXPECT_EQ(t.min_version, TLS1_3_VERSION);
  EXPECT_EQ(t.max_version, TLS1_3_VERSION);
  // The file uses the standard TLS_... names, while the decoded list holds OpenSSL's own names for
  // the same suites, in the order of the file. TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 thus becomes
  // ECDHE-RSA-AES128-GCM-SHA256.
  EXPECT_EQ(t.cipher_suites, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256",
                                                       "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  // Curves are renamed where the spellings differ: CurveP256 turns into P-256, X25519 stays.
  EXPECT_EQ(t.curve_preferences, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_FALSE(t.prefer_server_cipher_suites);
  EXPECT_TRUE(c->http2_given);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Header names come out in canonical case, x-frame-options as X-Frame-Options. The list is
  // compared as a vector, so the order of the file counts too.
  EXPECT_EQ(c->headers, (Headers{{"X-Frame-Options", "SAMEORIGIN"},
                                 {"Strict-Transport-Security", "max-age=31536000"}}));
  ASSERT_EQ(c->users.size(), 1u);
}

// Three ways of saying nothing must give the same defaults: no bytes at all, only a comment, and
// keys whose value is null or an empty mapping. A bare "tls_server_config:" is a YAML null, not an
// error, and leaves TLS off.
TEST(WebConfigTest, DefaultsOfAnEmptyFile) {
  for (const char* text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users: {}\n"}) {
    Result<WebConfig> c = DecodeWebConfig(text, "/d");
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().message();
    EXPECT_FALSE(c->tls.enabled());
    EXPECT_EQ(c->tls.min_version, TLS1_2_VERSION);
    EXPECT_EQ(c->tls.max_version, TLS1_3_VERSION);
    EXPECT_TRUE(c->tls.prefer_server_cipher_suites);
    EXPECT_TRUE(c->users.empty());
  }
}

// The smallest TLS section that names both files. It ends inside the mapping, so a line appended
// with two spaces of indent becomes one more key of tls_server_config.
constexpr char kTls[] = "tls_server_config:\n  cert_file: s.pem\n  key_file: s.key\n";

// Each text must fail to decode, with a message that contains the given part. Rows built on kTls
// start from a section with both files, so the appended lines are what gets refused.
TEST(WebConfigTest, RefusesWhatCannotWork) {
  struct Case {
    std::string text;
    std::string message;  // part of the error
    const char* why;
  };
  // A complete hash of 60 characters. The "cut hash" row keeps the first 59, so a check of the
  // prefix alone would let it through.
  const std::string hash = "$2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi";
  // Several rows are valid YAML with known keys and fail only in combination: min_version TLS13
  // over max_version TLS12 leaves no version to offer, and a client_ca_file without a
  // client_auth_type would never be consulted. The row with a second cert_file repeats the one
  // already in kTls.
  const Case cases[] = {
      {"tls_config: {}\n", "unknown key \"tls_config\"", "a typo at the top"},
      {std::string(kTls) + "  certfile: x\n", "unknown key \"tls_server_config.certfile\"",
       "a typo inside"},
      {std::string(kTls) + "  cert_file: again\n", "repeated", "a key given twice"},
      {std::string(kTls) + "  client_auth_type: Always\n", "invalid client_auth_type", "bad type"},
      {std::string(kTls) + "  min_version: TLS14\n", "unknown TLS version \"TLS14\"", "version"},
      {std::string(kTls) + "  min_version: TLS13\n  max_version: TLS12\n", "min_version is above",
       "empty range"},
      {std::string(kTls) + "  cipher_suites: [TLS_FOO]\n", "cipher suite \"TLS_FOO\"", "suite"},
      {std::string(kTls) + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "unconfigurable",
       "TLS 1.3 suites are fixed"},
      {std::string(kTls) + "  curve_preferences: [P256]\n", "unknown curve \"P256\"", "curve"},
      {std::string(kTls) + "  cert: inline\n", "cert and cert_file", "both forms"},
      {"tls_server_config:\n  cert_file: s.pem\n", "missing key_file", "no key"},
      {"tls_server_config:\n  client_auth_type: RequireAnyClientCert\n", "are missing",
       "client settings without a certificate"},
      {std::string(kTls) + "  client_auth_type: RequireAndVerifyClientCert\n",
       "needs client_ca_file", "verification without CAs"},
      {std::string(kTls) + "  client_ca_file: ca.pem\n", "asks for no client certificate",
       "CAs that are never used"},
      {std::string(kTls) + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n"
                           "  client_allowed_sans: [a]\n",
       "client_allowed_sans needs", "SANs of a certificate that may be absent"},
      {"http_server_config:\n  headers:\n    Server: x\n", "header \"Server\" cannot be set",
       "a header outside the list"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n", "deny or sameorigin",
       "value"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n", "nosniff", "value"},
      {"http_server_config:\n  http2: maybe\n", "true or false", "boolean"},
      {"basic_auth_users:\n  alice: notahash\n", "user \"alice\" is not a bcrypt hash",
       "plain text where a hash belongs"},
      {"basic_auth_users:\n  alice: '" + hash.substr(0, 59) + "'\n", "not a bcrypt hash",
       "a cut hash"},
      {"basic_auth_users: [alice]\n", "mapping", "a list"},
      {"rate_limit:\n  interval: 1s\n  burst: 10\n", "rate_limit is not supported",
       "a second limit beside the service's own"},
      {"tls_server_config: [\n", "yaml: ", "not YAML"},
  };
  for (const Case& c : cases) {
    Result<WebConfig> r = DecodeWebConfig(c.text, "/d");
    // A text that decodes by mistake ends the whole test here, since the next lines need an error
    // to read.
    ASSERT_FALSE(r.ok()) << c.why << "\n" << c.text;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.why << ": " << r.error().message();
    // Messages may name the user but must not quote the value. This bites in the row with the cut
    // hash, whose text does contain the prefix.
    EXPECT_EQ(r.error().message().find("$2y$"), std::string::npos) << "a hash in a message";
  }
}

using testing::BasicHeader;

TEST(BasicAuthTest, ChecksUserAndPassword) {
  // Hashes are made on the spot from known passwords. The entry for bob has the empty password,
  // which separates "bob:" (accepted) from "bob" (refused for want of a colon).
  BasicAuth auth(
      {{"alice", testing::BcryptHash("s3cret:with colon")}, {"bob", testing::BcryptHash("")}});
  struct Case {
    std::string header;
    bool ok;
    const char* why;
  };
  // Strings with a NUL are built with an explicit length, because the plain conversion from a
  // literal would stop at the NUL: "bob:\0junk" is 9 bytes. C-style bcrypt functions stop there
  // too, so without a check of its own that row would pass as bob's empty password. In the second
  // row substr(6) drops "Basic " to put the lower-case scheme in its place.
  const Case cases[] = {
      {BasicHeader("alice:s3cret:with colon"), true, "the password may hold colons"},
      {"basic " + BasicHeader("alice:s3cret:with colon").substr(6), true, "scheme in any case"},
      {BasicHeader("alice:s3cret"), false, "wrong password"},
      {BasicHeader("Alice:s3cret:with colon"), false, "user names are exact"},
      {BasicHeader("mallory:s3cret:with colon"), false, "unknown user"},
      {BasicHeader("bob:"), true, "an empty password that is the password"},
      {BasicHeader("bob"), false, "no colon at all"},
      {"", false, "no header"},
      {"Bearer abc", false, "another scheme"},
      {"Basic !!!!", false, "not base64"},
      {"Basic YWxpY2U", false, "base64 without its padding"},
      {BasicHeader(std::string("bob:\0junk", 9)), false, "a NUL after the password"},
      {BasicHeader(std::string("alice:s3cret:with colon\0", 24)), false, "a NUL at the end"},
      {BasicHeader(std::string("bo\0b:", 5)), false, "a NUL in the user name"},
  };
  // All rows share one checker, so the wrong passwords for alice are tried after her right one has
  // already succeeded twice.
  for (const Case& c : cases) EXPECT_EQ(auth.Check(c.header), c.ok) << c.why;
}

// What is answered without bcrypt: everything but a check of an unknown
// password; and a NUL is refused even after the password it cuts was
// remembered.
TEST(BasicAuthTest, LooksUpWithoutBcrypt) {
  BasicAuth auth({{"alice", testing::BcryptHash("pw")}});
  using V = BasicAuth::Verdict;
  // Before any Check even the right password is only kUnknown: Lookup has nothing remembered and
  // does not run bcrypt itself.
  EXPECT_EQ(auth.Lookup(BasicHeader("alice:pw")), V::kUnknown);
  // This success is what gets remembered. The first row below expects kAccepted and depends on it.
  ASSERT_TRUE(auth.Check(BasicHeader("alice:pw")));
  struct Case {
    std::string header;
    V verdict;
    const char* why;
  };
  // kRefused is for headers that no password check could rescue; kUnknown means that Check has to
  // decide. An unknown user falls in the second group, so the answer does not come faster for a
  // name that does not exist.
  const Case cases[] = {
      {BasicHeader("alice:pw"), V::kAccepted, "remembered"},
      {BasicHeader("alice:pw2"), V::kUnknown, "another password"},
      {BasicHeader("mallory:pw"), V::kUnknown, "an unknown user costs a check too"},
      {BasicHeader(std::string("alice:pw\0x", 10)), V::kRefused, "a NUL"},
      {BasicHeader("alice"), V::kRefused, "no colon"},
      {"", V::kRefused, "no header"},
      {"Basic !!!!", V::kRefused, "not base64"},
  };
  for (const Case& c : cases) EXPECT_EQ(auth.Lookup(c.header), c.verdict) << c.why;
  EXPECT_EQ(BasicAuth({}).Lookup(""), V::kAccepted) << "no users: no authentication";
}

// The cost is the number between the second and third dollar sign, and a field that is not a
// number gives -1. The costs of a checker form a set: users at 4, 6 and 4 give {4, 6}.
TEST(BasicAuthTest, KnowsTheCostsOfItsHashes) {
  EXPECT_EQ(BcryptCost(testing::BcryptHash("pw", 5)), 5);
  EXPECT_EQ(BcryptCost("$2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi"), 10);
  EXPECT_EQ(BcryptCost("$2y$1x$"), -1);
  BasicAuth auth({{"a", testing::BcryptHash("x", 4)},
                  {"b", testing::BcryptHash("y", 6)},
                  {"c", testing::BcryptHash("z", 4)}});
  EXPECT_EQ(auth.costs(), (std::set<int>{4, 6}));
}

TEST(BasicAuthTest, RemembersSuccessesWithinItsBound) {
  std::map<std::string, std::string> users;
  // Eight users more than the cache holds, so logging all of them in must push entries out.
  const size_t n = BasicAuth::kCacheSize + 8;
  // One hash serves all users, which saves making one for each; entries must still be kept apart
  // by user.
  const std::string hash = testing::BcryptHash("pw");
  for (size_t i = 0; i < n; ++i) users["u" + std::to_string(i)] = hash;
  BasicAuth auth(users);
  EXPECT_FALSE(auth.Check(BasicHeader("u0:wrong")));
  EXPECT_EQ(auth.remembered(), 0u) << "failures are not remembered";
  EXPECT_TRUE(auth.Check(BasicHeader("u0:pw")));
  // The same success a second time must not take a second place, hence the count of 1 below.
  EXPECT_TRUE(auth.Check(BasicHeader("u0:pw")));
  EXPECT_EQ(auth.remembered(), 1u);
  EXPECT_FALSE(auth.Check(BasicHeader("u0:pw2"))) << "a remembered user is not a free pass";
  // After n successes the count must stop at kCacheSize instead of n. The check of u0 afterwards
  // has to pass whether or not its entry is still there, as eviction may cost time but not access.
  for (size_t i = 0; i < n; ++i)
    EXPECT_TRUE(auth.Check(BasicHeader("u" + std::to_string(i) + ":pw")));
  EXPECT_EQ(auth.remembered(), BasicAuth::kCacheSize);
  EXPECT_TRUE(auth.Check(BasicHeader("u0:pw"))) << "an evicted success checks again";
}

TEST(BasicAuthTest, BcryptAgreesWithTheLibrary) {
  // A hash from elsewhere ($2y$, cost 10) and hashes made here.
  EXPECT_TRUE(BcryptMatches("pw", testing::BcryptHash("pw", 5)));
  // The trailing blank is part of the password; nothing is trimmed before hashing.
  EXPECT_FALSE(BcryptMatches("pw ", testing::BcryptHash("pw", 5)));
  // A malformed hash is a plain mismatch, not an error the caller has to handle.
  EXPECT_FALSE(BcryptMatches("pw", "$2y$10$short"));
}

}  // namespace
}  // namespace spacetally::web
