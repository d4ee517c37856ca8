// The exporter as its real consumers see it: a Prometheus server scraping it
// and reading the samples back through its query API, and promtool checking a
// full scrape of "/".
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/strings.h"
#include "e2e_support.h"
#include "support.h"
#include "tls_fixture.h"

namespace spacetally::testing {
namespace {

namespace json = boost::json;
using std::chrono::steady_clock;

constexpr char kLevel1[] = "disk_usage_node_disk_usage_level_1_bytes";
constexpr char kLevel2[] = "disk_usage_node_disk_usage_bytes";
// Longest wait for one scrape of "/" made by the test itself.
constexpr std::chrono::seconds kScanLimit(240);

// The depth-1 paths the exporter must report: every entry of "/" but the two
// it never enters and names that cannot be label values.
std::set<std::string> ReportableChildren(const std::string& dir) {
  std::set<std::string> paths;
  for (const std::string& name : ListDir(dir)) {
    std::string path = (dir == "/" ? "" : dir) + "/" + name;
    if (path == "/proc" || path == "/dev" || !IsValidUtf8(path)) continue;
    paths.insert(path);
  }
  return paths;
}

// Result vector of an instant query, or null when the query failed.
json::value Query(int port, const std::string& promql) {
  json::value v = GetJson(port, "/api/v1/query?query=" + UrlEncode(promql));
  if (!v.is_object() || v.at("status") != "success") return nullptr;
  return v.at("data").at("result");
}

std::set<std::string> PathLabels(const json::value& result) {
  std::set<std::string> paths;
  if (!result.is_array()) return paths;
  for (const json::value& sample : result.as_array()) {
    paths.insert(json::value_to<std::string>(sample.at("metric").at("path")));
  }
  return paths;
}

// The value of the only sample of an instant query; NaN when there is not
// exactly one. Prometheus sends values as text; below 2^53 they are exact.
double OnlyValue(const json::value& result) {
  if (!result.is_array() || result.as_array().size() != 1) return std::nan("");
  return std::strtod(result.as_array()[0].at("value").as_array()[1].as_string().c_str(), nullptr);
}

// The only active target once its first scrape has finished (empty when
// none finished within two intervals and a margin).
json::object WaitForFirstScrape(int prom_port, int interval_s) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(2 * interval_s + 30);
  while (steady_clock::now() < deadline) {
    json::value targets = GetJson(prom_port, "/api/v1/targets?state=active");
    if (targets.is_object()) {
      const json::array& active = targets.at("data").at("activeTargets").as_array();
      if (active.size() == 1 && active[0].at("health") != "unknown") return active[0].as_object();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

struct ScrapeFormat {
  const char* name;
  // Prometheus asks for the protocol-buffer format only with native
  // histograms enabled; otherwise it takes the text format.
  const char* prometheus_flag;
  friend void PrintTo(const ScrapeFormat& format, std::ostream* os) { *os << format.name; }
};

class PrometheusScrapeTest : public ::testing::TestWithParam<ScrapeFormat> {};

TEST_P(PrometheusScrapeTest, ReadsBackWhatTheTreeUses) {
  UsageFixture fixture;
  std::set<std::pair<dev_t, ino_t>> seen;
  const int64_t expected = ExpectedUsage(fixture.path(), &seen);

  Exporter exporter;
  ASSERT_TRUE(exporter.ok()) << exporter.process().Stderr();

  // One scrape by hand sizes the scrape timeout to this machine and warms the
  // caches: a scan of "/" takes a few seconds on an idle machine but several
  // times that on a busy one. Prometheus refuses a timeout longer than the
  // interval, and its first scrape comes at some point within one interval.
  const auto start = steady_clock::now();
  HttpResponse direct = Http(exporter.port(), "GET", "/metrics", {}, kScanLimit);
  const double scan_s = std::chrono::duration<double>(steady_clock::now() - start).count();
  ASSERT_EQ(direct.status, 200) << direct.body.substr(0, 500);
  const int interval_s = static_cast<int>(std::ceil(3 * scan_s)) + 2;

  TempDir prom_dir;
  std::ostringstream config;
  config << "global:\n"
         << "  scrape_interval: " << interval_s << "s\n"
         << "  scrape_timeout: " << interval_s << "s\n"
         << "scrape_configs:\n"
         << "  - job_name: spacetally\n"
         << "    static_configs:\n"
         << "      - targets: ['127.0.0.1:" << exporter.port() << "']\n";
  prom_dir.WriteFile("prometheus.yml", config.str());
  const int prom_port = FreePort();
  std::vector<std::string> args = {"--config.file=" + prom_dir.Join("prometheus.yml"),
                                   "--storage.tsdb.path=" + prom_dir.Join("data"),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(prom_port),
                                   // Targets are otherwise picked up only after 5s.
                                   "--scrape.discovery-reload-interval=100ms"};
  if (*GetParam().prometheus_flag) args.push_back(GetParam().prometheus_flag);
  Process prometheus("/usr/bin/prometheus", args);
  ASSERT_TRUE(WaitForPort(prom_port, std::chrono::seconds(30))) << prometheus.Stderr();

  // Wait for the first finished scrape of the target.
  json::object target = WaitForFirstScrape(prom_port, interval_s);
  ASSERT_FALSE(target.empty()) << "no scrape finished in time\n" << prometheus.Stderr();
  EXPECT_EQ(target.at("health"), "up");
  EXPECT_EQ(target.at("lastError"), "");
  EXPECT_EQ(OnlyValue(Query(prom_port, "up{job=\"spacetally\"}")), 1);

  EXPECT_EQ(OnlyValue(Query(prom_port, std::string(kLevel2) + "{path=\"" + fixture.path() + "\"}")),
            static_cast<double>(expected));
  EXPECT_EQ(PathLabels(Query(prom_port, kLevel1)), ReportableChildren("/"));
  EXPECT_EQ(PathLabels(Query(prom_port, std::string(kLevel2) + "{path=~\"/etc/.*\"}")),
            ReportableChildren("/etc"));
  // Nothing below depth 2, "/" never, and the non-UTF-8 sibling left out.
  EXPECT_EQ(PathLabels(Query(prom_port, "{path=~\"" + fixture.path() + ".+\"}")),
            std::set<std::string>{});
  EXPECT_EQ(PathLabels(Query(prom_port, "{path=\"/\"}")), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Formats, PrometheusScrapeTest,
                         ::testing::Values(ScrapeFormat{"Text", ""},
                                           ScrapeFormat{"Protobuf",
                                                        "--enable-feature=native-histograms"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Prometheus scraping over HTTPS with a client certificate and basic auth,
// as its operators configure it.
TEST(PrometheusTlsTest, ScrapesWithClientCertificateAndBasicAuth) {
  TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  certs.dir().WriteFile("web.yml",
                        "tls_server_config:\n"
                        "  cert_file: server.pem\n"
                        "  key_file: server.key\n"
                        "  client_auth_type: RequireAndVerifyClientCert\n"
                        "  client_ca_file: ca.pem\n"
                        "  client_allowed_sans: [scraper.example]\n"
                        "basic_auth_users:\n"
                        "  prometheus: " +
                            BcryptHash("scrape-pass", 10) + "\n");
  Exporter exporter("web_config_file: " + certs.Path("web.yml") + "\n");
  ASSERT_TRUE(exporter.ok()) << exporter.process().Stderr();

  // One scrape by hand, as above, sizes the interval; curl speaks TLS.
  const std::string curl = "curl -sS -o /dev/null -w '%{http_code}' --max-time " +
                           std::to_string(kScanLimit.count()) + " --cacert '" +
                           certs.Path("ca.pem") + "' --cert '" + certs.Path("client.pem") +
                           "' --key '" + certs.Path("client.key") + "' ";
  const std::string url = "https://127.0.0.1:" + std::to_string(exporter.port()) + "/metrics";
  const auto start = steady_clock::now();
  std::string out;
  ASSERT_EQ(RunCommand(curl + "-u prometheus:scrape-pass " + url, &out), 0) << out;
  ASSERT_EQ(out, "200");
  const double scan_s = std::chrono::duration<double>(steady_clock::now() - start).count();
  const int interval_s = static_cast<int>(std::ceil(3 * scan_s)) + 2;

  TempDir prom_dir;
  std::ostringstream config;
  config << "global:\n"
         << "  scrape_interval: " << interval_s << "s\n"
         << "  scrape_timeout: " << interval_s << "s\n"
         << "scrape_configs:\n"
         << "  - job_name: spacetally\n"
         << "    scheme: https\n"
         << "    tls_config:\n"
         << "      ca_file: " << certs.Path("ca.pem") << "\n"
         << "      cert_file: " << certs.Path("client.pem") << "\n"
         << "      key_file: " << certs.Path("client.key") << "\n"
         << "    basic_auth:\n"
         << "      username: prometheus\n"
         << "      password: scrape-pass\n"
         << "    static_configs:\n"
         << "      - targets: ['127.0.0.1:" << exporter.port() << "']\n";
  prom_dir.WriteFile("prometheus.yml", config.str());
  const int prom_port = FreePort();
  Process prometheus("/usr/bin/prometheus",
                     {"--config.file=" + prom_dir.Join("prometheus.yml"),
                      "--storage.tsdb.path=" + prom_dir.Join("data"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom_port),
                      "--scrape.discovery-reload-interval=100ms"});
  ASSERT_TRUE(WaitForPort(prom_port, std::chrono::seconds(30))) << prometheus.Stderr();

  json::object target = WaitForFirstScrape(prom_port, interval_s);
  ASSERT_FALSE(target.empty()) << "no scrape finished in time\n" << prometheus.Stderr();
  EXPECT_EQ(target.at("health"), "up") << target.at("lastError");
  EXPECT_EQ(target.at("lastError"), "");
  EXPECT_EQ(OnlyValue(Query(prom_port, "up{job=\"spacetally\"}")), 1);
  EXPECT_EQ(OnlyValue(Query(prom_port, "count(" + std::string(kLevel1) + ") > 0")),
            static_cast<double>(ReportableChildren("/").size()));

  // The same scrape without the password, or without the certificate, is
  // refused.
  ASSERT_EQ(RunCommand(curl + url, &out), 0) << out;
  EXPECT_EQ(out, "401");
  EXPECT_NE(RunCommand("curl -sS -o /dev/null --max-time 20 --cacert '" + certs.Path("ca.pem") +
                           "' -u prometheus:scrape-pass " + url,
                       &out),
            0)
      << out;
}

// The value on the text line of one series, or NaN when it is not there.
double TextValue(const std::string& body, const std::string& series) {
  size_t pos = body.find("\n" + series + " ");
  if (pos == std::string::npos) return std::nan("");
  return std::strtod(body.c_str() + pos + series.size() + 2, nullptr);
}

TEST(PromtoolTest, FullScrapeOfRootPassesCheckMetrics) {
  UsageFixture fixture;
  std::set<std::pair<dev_t, ino_t>> seen;
  const int64_t expected = ExpectedUsage(fixture.path(), &seen);
  Exporter exporter;
  ASSERT_TRUE(exporter.ok()) << exporter.process().Stderr();

  HttpResponse r = Http(exporter.port(), "GET", "/metrics", {}, kScanLimit);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  EXPECT_EQ(r.Header("content-type").rfind("text/plain; version=0.0.4", 0), 0u)
      << r.Header("content-type");

  TempDir dir;
  dir.WriteFile("metrics.txt", r.body);
  std::string out;
  EXPECT_EQ(RunCommand("promtool check metrics < '" + dir.Join("metrics.txt") + "'", &out), 0)
      << out;
  EXPECT_EQ(out, "");

  EXPECT_NE(r.body.find("# HELP disk_usage_node_disk_usage_level_1_bytes Disk usage of the "
                        "directory/file level 1\n"
                        "# TYPE disk_usage_node_disk_usage_level_1_bytes gauge\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("# HELP disk_usage_node_disk_usage_bytes Disk usage of the directory/file\n"
                        "# TYPE disk_usage_node_disk_usage_bytes gauge\n"),
            std::string::npos);
  EXPECT_EQ(TextValue(r.body, std::string(kLevel2) + "{path=\"" + fixture.path() + "\"}"),
            static_cast<double>(expected));
  EXPECT_EQ(r.body.find(fixture.path() + "-"), std::string::npos)
      << "the non-UTF-8 sibling was reported";
}

}  // namespace
}  // namespace spacetally::testing
