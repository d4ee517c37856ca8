// The web configuration as the real binary meets it: opted into from the
// service's YAML file, absent without a trace, and refused at start when it
// cannot be used.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "support.h"
#include "tls_fixture.h"

namespace spacetally {
namespace {

using testing::Process;
using testing::RunCommand;
using testing::ServiceConfig;
using testing::TlsFixture;

// Replaces the value of the Date header with "*", the one part of a response that changes from run
// to run, so that the rest can be compared byte for byte. The pattern stops at the carriage return
// and so cannot swallow the headers that follow.
std::string WithoutDate(const std::string& raw) {
  return std::regex_replace(raw, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// Pins the output of a service without web_config_file down to the byte: the line on stdout,
// header order, and bodies. A change in the web layer that leaks into plain HTTP shows up here.
TEST(WebProcessTest, WithoutTheKeyServesPlainHttpAsBefore) {
  ServiceConfig svc;
  Process p(SPACETALLY_BINARY, svc.Args());
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();
  const std::string listening =
      "Listening and serving spacetally on [http://127.0.0.1:" + std::to_string(svc.port) + "]\n";
  // An open port does not prove that the line has reached the pipe yet, so it is waited for first.
  // The exact comparison after it then shows that nothing else was printed.
  ASSERT_TRUE(p.WaitForStdout(listening));
  EXPECT_EQ(p.Stdout(), listening);
  testing::HttpResponse r = testing::Http(svc.port, "GET", "/healthz");
  // Content-Length 60 counts the JSON together with its final newline. A changed message needs a
  // new number here.
  EXPECT_EQ(WithoutDate(r.raw),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: *\r\n"
            "Content-Length: 60\r\nConnection: close\r\n\r\n"
            "{\"status\":\"ok\",\"message\":\"spacetally is running normally.\"}\n");
  // An unrouted path, for the form of an error answer: the 19 bytes are "404 page not found" and
  // its newline.
  testing::HttpResponse denied = testing::Http(svc.port, "GET", "/metrics/x");
  EXPECT_EQ(WithoutDate(denied.raw),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n"
            "Connection: close\r\n\r\n404 page not found\n");
  p.Signal(SIGTERM);
  // The process has ended before its log is searched, so lines written during shutdown are covered
  // as well.
  EXPECT_EQ(p.Wait(), 0);
  for (const char* word : {"web config", "TLS", "tls"})
    EXPECT_EQ(svc.Log().find(word), std::string::npos) << word << "\n" << svc.Log();
  EXPECT_EQ(p.Stderr().find("web"), std::string::npos) << p.Stderr();
}

TEST(WebProcessTest, ServesHttpsWithBasicAuth) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  // A low bcrypt cost keeps the password checks of this test quick.
  const std::string hash = testing::BcryptHash("pa55word", 6);
  // web.yml lies beside the certificates, so the bare names server.pem and server.key resolve
  // against its folder and not against the working directory of the process.
  certs.dir().WriteFile("web.yml",
                        "tls_server_config:\n  cert_file: server.pem\n"
                        "  key_file: server.key\nbasic_auth_users:\n  prom: " +
                            hash + "\n");
  ServiceConfig svc;
  Process p(SPACETALLY_BINARY, svc.Args("web_config_file: " + certs.Path("web.yml") + "\n"));
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();
  const std::string url = "https://127.0.0.1:" + std::to_string(svc.port) + "/healthz";
  EXPECT_TRUE(p.WaitForStdout("Listening and serving spacetally on [https://127.0.0.1:" +
                              std::to_string(svc.port) + "]\n"));
  // The body is thrown away and -w prints the status code, so the output is exactly "200" or
  // "401". With --cacert curl also verifies the server's certificate. Without -f it exits with 0
  // on a 401, which is why the refused logins below expect 0 too.
  const std::string curl = "curl -sS --max-time 20 -o /dev/null -w '%{http_code}' --cacert '" +
                           certs.Path("ca.pem") + "' ";
  std::string out;
  EXPECT_EQ(RunCommand(curl + "-u prom:pa55word " + url, &out), 0);
  EXPECT_EQ(out, "200");
  EXPECT_EQ(RunCommand(curl + "-u prom:wrong " + url, &out), 0);
  EXPECT_EQ(out, "401");
  EXPECT_EQ(RunCommand(curl + "-u nobody:pa55word " + url, &out), 0);
  EXPECT_EQ(out, "401");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string log = svc.Log();
  EXPECT_NE(log.find("Loaded web config from: " + certs.Path("web.yml")), std::string::npos) << log;
  // Neither the configured hash nor the clear password may reach the log, nor the prefix of a
  // bcrypt hash in its other spelling.
  for (const std::string& secret : {hash, std::string("pa55word"), std::string("$2b$")})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
}

TEST(WebProcessTest, UnusableWebConfigEndsTheStart) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  struct Case {
    std::string web_yaml;  // empty: no file at all
    std::string service_yaml;
    std::string message;
  };
  const std::string web = certs.Path("web.yml");
  // The rows go from a missing file through bad YAML and an unknown key to key files that cannot
  // be used. A good web file does not help in the last row: there the service file is at fault.
  const Case cases[] = {
      {"", "web_config_file: " + web + "\n", "open " + web + ": no such file or directory"},
      {"tls_server_config: [\n", "web_config_file: " + web + "\n", web + ": yaml: "},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n  client_auth: x\n",
       "web_config_file: " + web + "\n", "unknown key \"tls_server_config.client_auth\""},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: missing.key\n",
       "web_config_file: " + web + "\n", "key_file " + certs.Path("missing.key") + ": open "},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: ca.pem\n",
       "web_config_file: " + web + "\n", "key_file " + certs.Path("ca.pem") + ": "},
      // A service file that cannot be decoded must not lose its web
      // configuration and serve plain HTTP to anyone.
      {"basic_auth_users: {}\n", "port: abc\nweb_config_file: " + web + "\n",
       "names a web configuration file but cannot be decoded"},
  };
  // Removing web.yml first keeps the file of one row from being found by the next; the row with an
  // empty web_yaml relies on its absence.
  for (const Case& c : cases) {
    ::unlink(web.c_str());
    if (!c.web_yaml.empty()) certs.dir().WriteFile("web.yml", c.web_yaml);
    ServiceConfig svc;
    std::vector<std::string> args = svc.Args();
    // Written after the call of Args, so this text is the one in place when the process starts.
    // The valid port is added unless the row brings its own line, since "port: abc" followed by a
    // second port would be a repeated key and a different error.
    svc.dir.WriteFile(
        "spacetally.yaml",
        "log:\n  log_path: " + svc.log_path + "\n" + c.service_yaml +
            (c.service_yaml.starts_with("port") ? "" : "port: " + std::to_string(svc.port) + "\n"));
    Process p(SPACETALLY_BINARY, args);
    // No signal is sent: the process has to end by itself, with status 1.
    EXPECT_EQ(p.Wait(), 1) << c.message;
    EXPECT_NE(p.Stderr().find(c.message), std::string::npos) << p.Stderr();
    // An empty stdout shows that the start stopped before the "Listening" line.
    EXPECT_EQ(p.Stdout(), "") << "nothing announced";
  }
}

}  // namespace
}  // namespace spacetally
