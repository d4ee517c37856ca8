// HTTPS, client certificates, headers and basic auth of a real server on
// loopback, as curl, openssl s_client and an OpenSSL client see them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http_client.h"
#include "loopback_server.h"
#include "support.h"
#include "tls_fixture.h"
#include "web/web.h"

namespace spacetally::web {
namespace {

using spacetally::testing::LoopbackServer;
using spacetally::testing::RunCommand;
using spacetally::testing::TempDir;
using spacetally::testing::TlsFixture;

// The web configuration `yaml` (written as web.yml beside the certificates)
// in front of a handler that answers "hello <path>".
class WebServer final {
 public:
  // Goes the way of a real start: write the file, load it, wrap the handler and run the server
  // with the options of the same source. When loading fails the error is kept and no server is
  // made, so a test looks at load_error() before it uses port().
  WebServer(const TlsFixture& certs, const std::string& yaml) {
    certs.dir().WriteFile("web.yml", yaml);
    auto source = WebConfigSource::Load(certs.Path("web.yml"));
    if (!source.ok()) {
      load_error_ = source.error();
      return;
    }
    http::ServerOptions options = (*source)->ServerOptions();
    // One second in place of the source's own limit, so that the test with stalled handshakes ends
    // quickly.
    options.handshake_timeout = std::chrono::milliseconds(1000);
    server_.emplace((*source)->Wrap([](http::ResponseWriter& w, const http::Request& r) {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write("hello " + r.path);
    }),
                    std::move(options), LoopbackServer::Thread::kIo);
  }
  // Converts to false after a good load, which is how the tests tell the two outcomes apart.
  const Error& load_error() const { return load_error_; }
  // Port 0 stands for a server that was not started.
  int port() const { return server_ ? server_->port() : 0; }

 private:
  Error load_error_;
  // Optional because it can be built only once the configuration has loaded; it stays empty after
  // a failed load.
  std::optional<LoopbackServer> server_;
};

// The initial values mean "no answer": a curl that fails leaves status at 0 and both texts empty,
// so a comparison with 200 fails without a look at rc.
struct CurlResult {
  int rc = -1;
  int status = 0;
  std::string headers;
  std::string body;
  std::string output;  // curl's own messages
};

// curl over HTTPS to the server; `args` adds options (--cacert, -u, --cert).
CurlResult Curl(int port, const std::string& path, const std::string& args) {
  // Headers and body go to files in a folder of their own, which leaves the captured output to
  // curl's error messages.
  TempDir dir;
  CurlResult r;
  r.rc = RunCommand("curl -sS --max-time 20 -D '" + dir.Join("h") + "' -o '" + dir.Join("b") +
                        "' " + args + " https://127.0.0.1:" + std::to_string(port) + path,
                    &r.output);
  // On failure the files may be missing or incomplete and are not read.
  if (r.rc == 0) {
    r.headers = spacetally::testing::ReadFile(dir.Join("h"));
    r.body = spacetally::testing::ReadFile(dir.Join("b"));
    // In "HTTP/1.1 200 OK" the first 9 characters are the version and a blank, so the code is at
    // 9, 10 and 11. The length check keeps substr and stoi away from an empty or very short header
    // file.
    if (r.headers.size() > 12) r.status = std::stoi(r.headers.substr(9, 3));
  }
  return r;
}

std::string CaArg(const TlsFixture& f) { return "--cacert '" + f.Path("ca.pem") + "'"; }
// Begins with a blank so that it can be appended directly to CaArg. The name selects a pair:
// "client" gives client.pem and client.key.
std::string CertArgs(const TlsFixture& f, const std::string& name) {
  return " --cert '" + f.Path(name + ".pem") + "' --key '" + f.Path(name + ".key") + "'";
}

// Lines in `extra` need two spaces of indent to belong to tls_server_config; text that starts in
// the first column opens another top-level section, as the callers with basic_auth_users do.
std::string TlsYaml(const std::string& extra = "") {
  return "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n" + extra;
}

TEST(HttpsTest, ServesEveryRouteToCurlAndSurvivesPlainHttp) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  // The handler sets no X-Frame-Options itself, so finding the header in the answer shows that the
  // web layer added it.
  WebServer server(certs,
                   TlsYaml() + "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  ASSERT_FALSE(server.load_error()) << server.load_error().message();

  CurlResult r = Curl(server.port(), "/metrics", CaArg(certs));
  ASSERT_EQ(r.rc, 0) << r.output;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello /metrics");
  EXPECT_NE(r.headers.find("X-Frame-Options: deny\r\n"), std::string::npos) << r.headers;

  // Without the CA, curl refuses the certificate: it is not a public one.
  EXPECT_NE(Curl(server.port(), "/", "").rc, 0);
  // Plain HTTP to the TLS port gets no HTTP answer, and the server goes on.
  spacetally::testing::HttpResponse plain =
      spacetally::testing::Http(server.port(), "GET", "/", {}, std::chrono::seconds(5));
  // Status 0 means that nothing readable as an HTTP response came back before the connection ended
  // or five seconds passed.
  EXPECT_EQ(plain.status, 0) << plain.raw;
  // The same server object takes a TLS request after the plain one, so the failed handshake cost
  // only its own connection.
  EXPECT_EQ(Curl(server.port(), "/healthz", CaArg(certs)).body, "hello /healthz");
}

// Authentication sits in front of the handler: a refused request must not show its "hello" body,
// on any path. The configured headers belong to both outcomes, so a 401 carries X-Frame-Options as
// well.
TEST(HttpsTest, BasicAuthGuardsEveryRoute) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  WebServer server(certs, TlsYaml() +
                              "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                              "basic_auth_users:\n  alice: " +
                              spacetally::testing::BcryptHash("s3cret") + "\n");
  ASSERT_FALSE(server.load_error()) << server.load_error().message();
  struct Case {
    std::string path;
    std::string args;
    int status;
    const char* why;
  };
  const Case cases[] = {
      {"/metrics", "", 401, "no credentials"},
      {"/", "-u alice:wrong", 401, "wrong password"},
      {"/healthz", "-u mallory:s3cret", 401, "unknown user"},
      {"/favicon.ico", "-u alice:", 401, "empty password"},
      {"/metrics", "-u alice:s3cret", 200, "right"},
      {"/anything", "-u alice:s3cret", 200, "right, on any route"},
  };
  for (const Case& c : cases) {
    CurlResult r = Curl(server.port(), c.path, CaArg(certs) + " " + c.args);
    // A refusal is a complete HTTP answer, not a broken connection, so curl must succeed in every
    // row.
    ASSERT_EQ(r.rc, 0) << c.why << ": " << r.output;
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_NE(r.headers.find("X-Frame-Options: deny\r\n"), std::string::npos) << c.why;
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic\r\n"), std::string::npos) << c.why;
      EXPECT_EQ(r.body, "Unauthorized\n") << c.why;
    } else {
      EXPECT_EQ(r.body, "hello " + c.path) << c.why;
    }
  }
}

TEST(HttpsTest, ClientCertificatePolicies) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  const std::string ca = "  client_ca_file: ca.pem\n";
  struct Case {
    std::string extra;
    std::string client;  // "", "client" (from the CA) or "rogue" (another CA)
    bool served;
    const char* why;
  };
  // What counts is the pairing of policy and certificate. The rogue certificate is refused
  // wherever verification takes place, even when a certificate is optional, yet it is enough for
  // RequireAnyClientCert, which only wants one to be present. In the SAN rows one match in the
  // list suffices, and "scraper" fails because only the subject alternative names are compared.
  const Case cases[] = {
      {"  client_auth_type: RequireAndVerifyClientCert\n" + ca, "", false, "none where required"},
      {"  client_auth_type: RequireAndVerifyClientCert\n" + ca, "client", true, "verified"},
      {"  client_auth_type: RequireAndVerifyClientCert\n" + ca, "rogue", false, "fails to verify"},
      {"  client_auth_type: VerifyClientCertIfGiven\n" + ca, "", true, "none, optional"},
      {"  client_auth_type: VerifyClientCertIfGiven\n" + ca, "rogue", false, "given, fails"},
      {"  client_auth_type: RequireAnyClientCert\n", "", false, "none where any is required"},
      {"  client_auth_type: RequireAnyClientCert\n", "rogue", true, "any certificate"},
      {"  client_auth_type: RequestClientCert\n", "", true, "asked, not required"},
      {"  client_auth_type: RequireAndVerifyClientCert\n" + ca +
           "  client_allowed_sans: [other.example, scraper.example]\n",
       "client", true, "an allowed DNS name"},
      {"  client_auth_type: RequireAndVerifyClientCert\n" + ca +
           "  client_allowed_sans: [ops@scraper.example]\n",
       "client", true, "an allowed e-mail address"},
      {"  client_auth_type: RequireAndVerifyClientCert\n" + ca +
           "  client_allowed_sans: [other.example, scraper]\n",
       "client", false, "no allowed SAN (the common name does not count)"},
  };
  // The policy is fixed when a server starts, so each row gets a server of its own.
  for (const Case& c : cases) {
    WebServer server(certs, TlsYaml(c.extra));
    ASSERT_FALSE(server.load_error()) << c.why << ": " << server.load_error().message();
    std::string args = CaArg(certs) + (c.client.empty() ? "" : CertArgs(certs, c.client));
    CurlResult r = Curl(server.port(), "/metrics", args);
    // Both conditions are needed. In TLS 1.3 the client may finish its side of the handshake
    // before the server has judged the certificate, so a refusal can surface as a failed read
    // later on instead of a failed connect.
    EXPECT_EQ(r.rc == 0 && r.status == 200, c.served) << c.why << ": " << r.output;
  }
}

// openssl s_client with one protocol version; true when the handshake
// settled on it.
bool HandshakeWith(int port, const TlsFixture& certs, const std::string& version,
                   std::string* out) {
  // Security level 0 lets the client offer TLS 1.0 and 1.1 at all, so a
  // refusal is the server's.
  int rc = RunCommand("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " -" +
                          version + " -cipher DEFAULT@SECLEVEL=0 -CAfile '" + certs.Path("ca.pem") +
                          "' < /dev/null",
                      out);
  // Translates the option name into the spelling that s_client prints; any name not listed counts
  // as TLS 1.0.
  std::string want = version == "tls1_3"   ? "TLSv1.3"
                     : version == "tls1_2" ? "TLSv1.2"
                     : version == "tls1_1" ? "TLSv1.1"
                                           : "TLSv1";
  // The newline is part of the search on purpose: without it "TLSv1" would also be found in
  // "TLSv1.2" and a test of the oldest version would pass on a newer one.
  return rc == 0 && out->find("Protocol version: " + want + "\n") != std::string::npos;
}

TEST(HttpsTest, ProtocolVersionsAllowedAndRefused) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  struct Case {
    std::string extra;
    std::vector<std::pair<std::string, bool>> versions;
  };
  // A row that sets one bound keeps the default for the other: "min_version: TLS13" still ends at
  // 1.3, and "max_version: TLS12" still starts at 1.2. The last row is capped at TLS 1.2 because
  // cipher_suites has no say over TLS 1.3. Its ECDSA suite can only be agreed on if the server's
  // key is an ECDSA key.
  const Case cases[] = {
      {"", {{"tls1", false}, {"tls1_1", false}, {"tls1_2", true}, {"tls1_3", true}}},
      {"  min_version: TLS13\n", {{"tls1_2", false}, {"tls1_3", true}}},
      {"  max_version: TLS12\n", {{"tls1_2", true}, {"tls1_3", false}}},
      {"  min_version: TLS10\n  max_version: TLS11\n",
       {{"tls1", true}, {"tls1_1", true}, {"tls1_2", false}}},
      {"  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n"
       "  curve_preferences: [CurveP384]\n",
       {{"tls1_2", true}}},
  };
  for (const Case& c : cases) {
    WebServer server(certs, TlsYaml(c.extra));
    ASSERT_FALSE(server.load_error()) << server.load_error().message();
    for (const auto& [version, allowed] : c.versions) {
      std::string out;
      EXPECT_EQ(HandshakeWith(server.port(), certs, version, &out), allowed)
          << c.extra << version << "\n"
          << out;
    }
  }
}

// With client certificates OpenSSL resumes a session only if the server has set a session id
// context; without one the second handshake would fail. Both versions are tried because they
// resume differently, by the session of the handshake in 1.2 and by a later ticket in 1.3.
TEST(HttpsTest, ResumesSessionsOfVerifiedClients) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  WebServer server(certs, TlsYaml("  client_auth_type: RequireAndVerifyClientCert\n"
                                  "  client_ca_file: ca.pem\n"));
  ASSERT_FALSE(server.load_error()) << server.load_error().message();
  // The command stops in the middle of an option: "out" appended makes it -sess_out, which saves
  // the session, and "in" makes it -sess_in, which offers it again.
  const std::string client =
      "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " -CAfile '" +
      certs.Path("ca.pem") + "' -cert '" + certs.Path("client.pem") + "' -key '" +
      certs.Path("client.key") + "' -sess_";
  const std::string session = certs.Path("session.pem");
  // The second round overwrites the session file of the first, so each version resumes the session
  // it has just made.
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    std::string out;
    // The pause lets a TLS 1.3 ticket, sent after the handshake, arrive.
    int rc = RunCommand("sleep 0.5 | " + client + "out '" + session + "' " + version, &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("New, TLSv1."), std::string::npos) << version << "\n" << out;
    rc = RunCommand(client + "in '" + session + "' " + version + " < /dev/null", &out);
    EXPECT_EQ(rc, 0) << out;
    // "Reused" is s_client's word for an accepted session. A full handshake would also exit with
    // 0, so the exit code alone would not show the difference.
    EXPECT_NE(out.find("Reused, TLSv1."), std::string::npos) << version << "\n" << out;
  }
}

// A blocking loopback TCP connection for hostile clients.
class RawConn final {
 public:
  // A failed connect is reported as a test failure but does not stop the constructor.
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConn() { ::close(fd_); }
  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
    // return; otherwise SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Whether the server closed the connection within `timeout` (reading and
  // dropping what it sent).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    // One fixed end for the whole call. Each poll gets only the time that is left, so a server
    // that keeps sending cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      // The end may pass between the loop condition and this point. Without the lower bound of 0 a
      // negative value would reach poll, which takes it as "wait for ever".
      if (::poll(&p, 1, std::max(left, 0)) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
};

TEST(HttpsTest, HostileHandshakesEndOnlyTheirConnection) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  WebServer server(certs, TlsYaml("  client_auth_type: RequireAndVerifyClientCert\n"
                                  "  client_ca_file: ca.pem\n"));
  ASSERT_FALSE(server.load_error()) << server.load_error().message();
  // The start of a ClientHello: record header, handshake header, version.
  const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

  // These two stay open while the other connections come and go, so the later requests also show
  // that idle handshakes do not hold up the server.
  RawConn stalled(server.port());  // connects and says nothing
  RawConn half(server.port());     // starts a hello and stops
  half.Send(hello_start);
  {
    RawConn garbage(server.port());
    // A readable request followed by 5000 bytes of 0xff: neither is TLS, and the server must hang
    // up without waiting for more.
    garbage.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(5000, '\xff'));
    EXPECT_TRUE(garbage.ClosedWithin(std::chrono::seconds(5)));
  }
  {
    RawConn vanishing(server.port());
    vanishing.Send(hello_start + std::string(100, 'x'));
  }  // closed mid-hello
  // A certificate that fails verification, and none at all.
  EXPECT_NE(Curl(server.port(), "/", CaArg(certs) + CertArgs(certs, "rogue")).status, 200);
  // The server requires a certificate, so anything but a 200 is right here; a broken handshake
  // leaves status at 0.
  EXPECT_NE(Curl(server.port(), "/", CaArg(certs)).status, 200);

  // The handshake deadline (1 s here) closes both stalled connections.
  EXPECT_TRUE(stalled.ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(half.ClosedWithin(std::chrono::seconds(5)));

  // After all the failed handshakes a client with a verified certificate must still be served.
  CurlResult ok = Curl(server.port(), "/", CaArg(certs) + CertArgs(certs, "client"));
  EXPECT_EQ(ok.status, 200) << ok.output;
}

// A TLS client that keeps its connection open across requests: OpenSSL over
// the raw loopback client, with its response framing.
class TlsClient final {
 public:
  // Each failure is reported and leaves ssl_ empty. The object stays usable: PeerCommonName then
  // returns an empty string and Get returns 0.
  TlsClient(int port, const std::string& ca_file) : tcp_(port) {
    if (!tcp_.connected()) {
      ADD_FAILURE() << "cannot connect to port " << port;
      return;
    }
    if (SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr) != 1) {
      ADD_FAILURE() << "cannot load " << ca_file;
      return;
    }
    // Without this a client context accepts whatever certificate the server shows, and the CA file
    // loaded above would have no effect.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    // The descriptor is only lent: SSL_free does not close it, that stays with tcp_.
    SSL_set_fd(ssl_.get(), tcp_.fd());
    if (SSL_connect(ssl_.get()) != 1) {
      ADD_FAILURE() << "handshake failed: " << ERR_error_string(ERR_get_error(), nullptr);
      // Dropping the object marks the connection as failed for the methods below, which test ssl_
      // first.
      ssl_.reset();
    }
  }

  // The subject common name of the server's certificate.
  std::string PeerCommonName() {
    // The get0 form lends the certificate without adding a reference, so there is nothing to free.
    X509* cert = ssl_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
    // Zeroed, so that without a certificate or a common name the result is an empty string.
    char cn[256] = {};
    if (cert) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return cn;
  }

  // The status of a GET, or 0 when the exchange fails.
  int Get(const std::string& target, const std::string& authorization) {
    if (!ssl_) return 0;
    // HTTP/1.1 keeps a connection open unless told otherwise, and no Connection header is sent.
    // That lets several calls of Get share one handshake.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
    req += "\r\n";
    if (SSL_write(ssl_.get(), req.data(), static_cast<int>(req.size())) !=
        static_cast<int>(req.size())) {
      return 0;
    }
    // The reader takes bytes from pending_ and uses the callback to fetch more. As pending_ is a
    // member, bytes left in it after one response are still there at the next call.
    return spacetally::testing::ReadResponseFrom(pending_, false,
                                                 [this] {
                                                   char chunk[4096];
                                                   int n =
                                                       SSL_read(ssl_.get(), chunk, sizeof chunk);
                                                   // Covers both a closed connection and an error;
                                                   // false tells the reader that no more bytes will
                                                   // come.
                                                   if (n <= 0) return false;
                                                   pending_.append(chunk, static_cast<size_t>(n));
                                                   return true;
                                                 })
        .status;
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  spacetally::testing::Client tcp_;
  // Made by its initializer, before the constructor body loads the CA file into it.
  std::unique_ptr<SSL_CTX, CtxFree> ctx_{SSL_CTX_new(TLS_client_method())};
  std::unique_ptr<SSL, SslFree> ssl_;  // after the connection: goes first
  std::string pending_;
};

// "Basic " and base64 of "user:password" for the few fixed pairs below.
std::string Basic(const std::string& user_password) {
  static const std::map<std::string, std::string> kEncoded = {{"alice:a", "YWxpY2U6YQ=="},
                                                              {"bob:b", "Ym9iOmI="}};
  // at() throws for a pair that is not in the table, so a new user in a test needs an entry above
  // first.
  return "Basic " + kEncoded.at(user_password);
}

// Walks one running server through four states of its files: the first, a good change, a broken
// YAML file and a mismatched key. Each step opens a new connection to see what is in force. The
// order matters, as the last two steps expect the state left by the good change.
TEST(HttpsTest, ReloadsChangedFilesForNewConnectionsOnly) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  const std::string users_a =
      "basic_auth_users:\n  alice: " + spacetally::testing::BcryptHash("a") + "\n";
  const std::string users_b =
      "basic_auth_users:\n  bob: " + spacetally::testing::BcryptHash("b") + "\n";
  WebServer server(certs, TlsYaml() + users_a);
  ASSERT_FALSE(server.load_error()) << server.load_error().message();

  TlsClient before(server.port(), certs.Path("ca.pem"));
  EXPECT_EQ(before.PeerCommonName(), "localhost");
  // A request before the change shows that this connection works and that alice is accepted, so
  // the later difference comes from the new files.
  EXPECT_EQ(before.Get("/", Basic("alice:a")), 200);

  // A renewed certificate and other users.
  ASSERT_TRUE(certs.RenewServer("renewed"));
  certs.dir().WriteFile("web.yml", TlsYaml() + users_b);
  // The files are already changed when this connection opens, and no signal or restart is
  // involved: its handshake must show the new certificate.
  TlsClient after(server.port(), certs.Path("ca.pem"));
  EXPECT_EQ(after.PeerCommonName(), "renewed");
  EXPECT_EQ(after.Get("/", Basic("bob:b")), 200);
  // The users are replaced, not merged: alice is gone from the new file and must be refused.
  EXPECT_EQ(after.Get("/", Basic("alice:a")), 401);
  // The connection opened before is still served, under the users in force.
  EXPECT_EQ(before.Get("/", Basic("bob:b")), 200);

  // A broken file keeps the last good configuration.
  certs.dir().WriteFile("web.yml", TlsYaml() + "basic_auth_users: [\n");
  TlsClient broken(server.port(), certs.Path("ca.pem"));
  EXPECT_EQ(broken.Get("/", Basic("bob:b")), 200);
  // So does a key that no longer matches the certificate.
  std::filesystem::copy_file(certs.Path("client.key"), certs.Path("server.key"),
                             std::filesystem::copy_options::overwrite_existing);
  // The users change together with the bad key. Since bob is still accepted below, a load that
  // fails takes over nothing at all, not even the part that was good.
  certs.dir().WriteFile("web.yml", TlsYaml() + users_a);
  TlsClient mismatched(server.port(), certs.Path("ca.pem"));
  // The certificate shown is still the one loaded before the key was overwritten, although
  // server.key on disk no longer fits it.
  EXPECT_EQ(mismatched.PeerCommonName(), "renewed");
  EXPECT_EQ(mismatched.Get("/", Basic("bob:b")), 200);
}

TEST(HttpsTest, StartRefusesUnusableFiles) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  // The PEM frame is in order but the content is no certificate, so the file opens and the failure
  // has to come from parsing it.
  certs.dir().WriteFile("garbage.pem",
                        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string yaml;
    std::string message;
  };
  // The files differ in how they fail: one is missing, one cannot be parsed, one holds a
  // certificate where a key is expected, one holds a sound key of another pair, and one has no
  // certificate to serve as a CA.
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: nothere.pem\n  key_file: server.key\n",
       "cert_file " + certs.Path("nothere.pem") + ": open "},
      {"tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n",
       "cert_file " + certs.Path("garbage.pem") + ": "},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: server.pem\n",
       "key_file " + certs.Path("server.pem") + ": "},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: client.key\n",
       "does not match the certificate"},
      {TlsYaml("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: server.key\n"),
       "client_ca_file " + certs.Path("server.key") + ": no certificate found"},
  };
  for (const Case& c : cases) {
    WebServer server(certs, c.yaml);
    ASSERT_TRUE(server.load_error()) << c.yaml;
    EXPECT_NE(server.load_error().message().find(c.message), std::string::npos)
        << server.load_error().message();
    // Position 0, not just any match: the message has to begin with the path of web.yml, so that
    // whoever reads it knows which file to open.
    EXPECT_EQ(server.load_error().message().find(certs.Path("web.yml") + ": "), 0u)
        << "names the file first: " << server.load_error().message();
  }
  // Calls Load directly, since WebServer would write web.yml first. A file that cannot be opened
  // gives the bare "open ..." message, without the path in front.
  auto missing = WebConfigSource::Load(certs.Path("none.yml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + certs.Path("none.yml") + ": no such file or directory");
}

}  // namespace
}  // namespace spacetally::web
