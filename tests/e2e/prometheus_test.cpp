// The exporter as its real consumers see it: a Prometheus server scraping it
// and reading the samples back through its query API, and promtool checking a
// full scrape of "/".
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
// The families scan.families adds, at level 1 and at level 2: absent from an
// answer unless configured.
constexpr const char* kOptionalFamilies[] = {
    "disk_usage_node_entries_level_1",
    "disk_usage_node_entries",
    "disk_usage_node_apparent_size_level_1_bytes",
    "disk_usage_node_apparent_size_bytes",
    "disk_usage_node_latest_mtime_level_1_seconds",
    "disk_usage_node_latest_mtime_seconds",
};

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

// A Prometheus server scraping one exporter every `interval_s` seconds,
// with the timeout as long as the interval and rules evaluated as often;
// `job_yaml` adds lines to the scrape job (scheme, TLS, auth), `rule_file`
// names a rule file to load. Killed when destroyed.
class PrometheusServer final {
 public:
  PrometheusServer(int exporter_port, int interval_s, const std::string& extra_flag,
                   const std::string& job_yaml = "", const std::string& rule_file = "")
      : port_(FreePort()), interval_s_(interval_s) {
    std::ostringstream config;
    config << "global:\n"
           << "  scrape_interval: " << interval_s << "s\n"
           << "  scrape_timeout: " << interval_s << "s\n"
           << "  evaluation_interval: " << interval_s << "s\n";
    if (!rule_file.empty()) config << "rule_files:\n  - " << rule_file << "\n";
    config << "scrape_configs:\n"
           << "  - job_name: spacetally\n"
           << job_yaml << "    static_configs:\n"
           << "      - targets: ['127.0.0.1:" << exporter_port << "']\n";
    dir_.WriteFile("prometheus.yml", config.str());
    std::vector<std::string> args = {"--config.file=" + dir_.Join("prometheus.yml"),
                                     "--storage.tsdb.path=" + dir_.Join("data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     // Targets are otherwise picked up only after 5s.
                                     "--scrape.discovery-reload-interval=100ms"};
    if (!extra_flag.empty()) args.push_back(extra_flag);
    process_ = std::make_unique<Process>("/usr/bin/prometheus", args);
    ok_ = WaitForPort(port_, std::chrono::seconds(30));
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  Process& process() { return *process_; }

  // The target once its first scrape has finished and its samples can be
  // queried; empty when none did in time (its first scrape comes at some
  // point within one interval). Prometheus reports a target's health before
  // it commits the scrape's samples, so a query made as soon as the target
  // is healthy can still find nothing.
  json::object FirstScrape() {
    const auto deadline = steady_clock::now() + std::chrono::seconds(2 * interval_s_ + 30);
    while (steady_clock::now() < deadline) {
      json::value targets = GetJson(port_, "/api/v1/targets?state=active");
      if (targets.is_object()) {
        const json::array& active = targets.at("data").at("activeTargets").as_array();
        if (active.size() == 1 && active[0].at("health") != "unknown" &&
            !std::isnan(OnlyValue(Query(port_, "up")))) {
          return active[0].as_object();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
  }

 private:
  TempDir dir_;
  int port_;
  int interval_s_;
  bool ok_ = false;
  std::unique_ptr<Process> process_;
};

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

  PrometheusServer prometheus(exporter.port(), interval_s, GetParam().prometheus_flag);
  ASSERT_TRUE(prometheus.ok()) << prometheus.process().Stderr();
  const int prom_port = prometheus.port();
  json::object target = prometheus.FirstScrape();
  ASSERT_FALSE(target.empty()) << "no scrape finished in time\n" << prometheus.process().Stderr();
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

  std::ostringstream job;
  job << "    scheme: https\n"
      << "    tls_config:\n"
      << "      ca_file: " << certs.Path("ca.pem") << "\n"
      << "      cert_file: " << certs.Path("client.pem") << "\n"
      << "      key_file: " << certs.Path("client.key") << "\n"
      << "    basic_auth:\n"
      << "      username: prometheus\n"
      << "      password: scrape-pass\n";
  PrometheusServer prometheus(exporter.port(), interval_s, "", job.str());
  ASSERT_TRUE(prometheus.ok()) << prometheus.process().Stderr();
  const int prom_port = prometheus.port();
  json::object target = prometheus.FirstScrape();
  ASSERT_FALSE(target.empty()) << "no scrape finished in time\n" << prometheus.process().Stderr();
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

// What `promtool check metrics` says of a scrape body: empty when clean.
std::string PromtoolComplaints(const std::string& body) {
  TempDir dir;
  dir.WriteFile("metrics.txt", body);
  std::string out;
  int status = RunCommand("promtool check metrics < '" + dir.Join("metrics.txt") + "'", &out);
  if (status != 0 && out.empty()) out = "exit status " + std::to_string(status);
  return out;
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

  EXPECT_EQ(PromtoolComplaints(r.body), "");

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

// One scrape by hand, which also sizes the interval of a Prometheus server
// scraping the same exporter to this machine (see ReadsBackWhatTheTreeUses).
struct ByHand {
  HttpResponse response;
  int interval_s;
};

// Whether the first scrape of `prometheus` finished, was healthy and is
// queryable as up == 1.
::testing::AssertionResult FirstScrapeUp(PrometheusServer& prometheus) {
  json::object target = prometheus.FirstScrape();
  if (target.empty()) {
    return ::testing::AssertionFailure() << "no scrape finished in time\n"
                                         << prometheus.process().Stderr();
  }
  if (target.at("health") != "up" || target.at("lastError") != "") {
    return ::testing::AssertionFailure() << "target: " << json::serialize(target);
  }
  const double up = OnlyValue(Query(prometheus.port(), "up{job=\"spacetally\"}"));
  if (up != 1) return ::testing::AssertionFailure() << "up is " << up;
  return ::testing::AssertionSuccess();
}

ByHand ScrapeByHand(int port) {
  const auto start = steady_clock::now();
  HttpResponse r = Http(port, "GET", "/metrics", {}, kScanLimit);
  const double scan_s = std::chrono::duration<double>(steady_clock::now() - start).count();
  return {std::move(r), static_cast<int>(std::ceil(3 * scan_s)) + 2};
}

TEST(PrometheusSelfMetricsTest, SharedScansAndSelfMetricsReachPrometheus) {
  Exporter exporter("scan:\n  share_inflight: true\n  self_metrics: true\n");
  ASSERT_TRUE(exporter.ok()) << exporter.process().Stderr();

  const ByHand by_hand = ScrapeByHand(exporter.port());
  const HttpResponse& direct = by_hand.response;
  ASSERT_EQ(direct.status, 200) << direct.body.substr(0, 500);
  EXPECT_EQ(PromtoolComplaints(direct.body), "");

  const struct {
    const char* name;
    const char* type;
  } families[] = {
      {"spacetally_scan_duration_seconds", "gauge"},
      {"spacetally_scan_entries", "gauge"},
      {"spacetally_scan_unreadable_directories", "gauge"},
      {"spacetally_answer_age_seconds", "gauge"},
      {"spacetally_scans_started_total", "counter"},
      {"spacetally_scans_completed_total", "counter"},
      {"spacetally_scans_failed_total", "counter"},
      {"spacetally_last_scan_success", "gauge"},
      {"spacetally_scrapes_rate_limited_total", "counter"},
      {"spacetally_build_info", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& f : families) {
    EXPECT_NE(direct.body.find(std::string("# TYPE ") + f.name + " " + f.type + "\n"),
              std::string::npos)
        << f.name;
  }

  PrometheusServer prometheus(exporter.port(), by_hand.interval_s, "");
  ASSERT_TRUE(prometheus.ok()) << prometheus.process().Stderr();
  ASSERT_TRUE(FirstScrapeUp(prometheus));
  for (const auto& f : families) {
    EXPECT_FALSE(std::isnan(OnlyValue(Query(prometheus.port(), f.name)))) << f.name;
  }
  EXPECT_GE(OnlyValue(Query(prometheus.port(), "spacetally_scans_completed_total")), 2);
  EXPECT_EQ(OnlyValue(Query(prometheus.port(), "spacetally_last_scan_success")), 1);
  EXPECT_GT(OnlyValue(Query(prometheus.port(), "spacetally_scan_entries")), 1000);

  // The build's own version, revision and compiler.
  json::value info = Query(prometheus.port(), "spacetally_build_info");
  ASSERT_TRUE(info.is_array() && info.as_array().size() == 1u) << json::serialize(info);
  const json::object& labels = info.as_array()[0].at("metric").as_object();
  auto label = [&](const char* name) { return json::value_to<std::string>(labels.at(name)); };
  EXPECT_EQ(label("version"), SPACETALLY_VERSION);
  EXPECT_NE(label("compiler"), "");
  std::string head;
  if (RunCommand("git -C '" SPACETALLY_SOURCE_DIR "' rev-parse HEAD 2>/dev/null", &head) == 0) {
    EXPECT_EQ(label("revision"), TrimSpace(head));
  } else {
    EXPECT_EQ(label("revision"), "unknown");
  }
}

// A duration as Prometheus writes it in a configuration ("5m", "2m", "90s"),
// in seconds; 0 when it is not one.
int DurationSeconds(const std::string& text) {
  static const std::map<char, int> kUnits = {{'s', 1}, {'m', 60}, {'h', 3600}};
  if (text.size() < 2 || !kUnits.count(text.back())) return 0;
  return std::atoi(text.substr(0, text.size() - 1).c_str()) * kUnits.at(text.back());
}

// The value of a "key: value" line of the example scrape job.
std::string ScrapeJobSetting(const std::string& key) {
  const std::string job = ReadFile(SPACETALLY_SOURCE_DIR "/dist/prometheus-scrape.yml");
  const size_t at = job.find(key + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  const std::string line = job.substr(start, job.find('\n', start) - start);
  return std::string(TrimSpace(line));
}

// The shipped Grafana dashboard against a Prometheus server that scraped the
// exporter (with its own families) and runs the shipped rules: every panel
// reads the chosen data source and hosts, and every query parses and returns
// data. A query of a family this exporter does not serve (an opt-in family
// left off, or one this build lacks) must still parse, and so must the
// growth kept up hour by hour, which needs three hours of the rules' history.
//
// The panels that show current values must stay filled while the exporter's
// newest sample is as old as the example job lets it get: its interval, plus
// a scan as long as its timeout before the next scrape's samples land. They
// are queried at that moment after the newest sample, where an instant
// selector, with Prometheus' default look-back of 5 minutes, finds nothing.
// The rules' own series are written at every evaluation, whatever the scrape
// interval, so they are left out of that check.
TEST(GrafanaDashboardTest, EveryPanelQueryRunsAgainstTheScrapedExporter) {
  std::set<std::string> optional_families = {
      "spacetally_requests_refused_total",
      "spacetally_stalled_filesystems",
      "spacetally_scan_stalled_directories",
      "path:disk_usage_bytes:growth_steady_cause",
  };
  optional_families.insert(std::begin(kOptionalFamilies), std::end(kOptionalFamilies));
  json::value dashboard =
      json::parse(ReadFile(SPACETALLY_SOURCE_DIR "/dist/grafana/spacetally.json"));
  ASSERT_TRUE(dashboard.is_object());
  EXPECT_GE(dashboard.at("schemaVersion").to_number<int>(), 39);
  std::map<std::string, json::object> variables;
  for (const json::value& v : dashboard.at("templating").at("list").as_array()) {
    variables[json::value_to<std::string>(v.at("name"))] = v.as_object();
  }
  ASSERT_TRUE(variables.count("datasource") && variables.count("instance") &&
              variables.count("host_label") && variables.count("lookback"));
  EXPECT_EQ(variables["datasource"].at("type"), "datasource");
  EXPECT_EQ(variables["datasource"].at("query"), "prometheus");
  EXPECT_EQ(variables["instance"].at("datasource").at("uid"), "${datasource}");
  // On a fleet a host is its instance or its Kubernetes node; several can be
  // shown at once.
  EXPECT_EQ(variables["host_label"].at("query"), "instance,node");
  EXPECT_EQ(variables["host_label"].at("current").at("value"), "instance");
  EXPECT_EQ(variables["instance"].at("multi"), true);
  EXPECT_EQ(variables["instance"].at("includeAll"), true);
  const std::string instance_query =
      json::value_to<std::string>(variables["instance"].at("query").at("query"));
  ASSERT_EQ(instance_query, "label_values(disk_usage_node_disk_usage_level_1_bytes, $host_label)");
  const std::string lookback =
      json::value_to<std::string>(variables["lookback"].at("current").at("value"));
  const int interval_example = DurationSeconds(ScrapeJobSetting("scrape_interval"));
  const int timeout_example = DurationSeconds(ScrapeJobSetting("scrape_timeout"));
  ASSERT_GT(interval_example, 0);
  ASSERT_GT(timeout_example, 0);
  EXPECT_GE(DurationSeconds(lookback), interval_example + timeout_example) << lookback;

  struct PanelQuery {
    std::string panel;
    std::string expr;
    bool optional;
    bool instant;
  };
  std::vector<PanelQuery> queries;
  for (const json::value& panel : dashboard.at("panels").as_array()) {
    if (panel.at("type") == "row") continue;
    const std::string title = json::value_to<std::string>(panel.at("title"));
    EXPECT_EQ(panel.at("datasource").at("uid"), "${datasource}") << title;
    ASSERT_FALSE(panel.at("targets").as_array().empty()) << title;
    for (const json::value& target : panel.at("targets").as_array()) {
      EXPECT_EQ(target.at("datasource").at("uid"), "${datasource}") << title;
      std::string expr = json::value_to<std::string>(target.at("expr"));
      EXPECT_NE(expr.find("{$host_label=~\"$instance\"}"), std::string::npos)
          << title << ": " << expr;
      bool optional = false;
      for (const std::string& family : optional_families) {
        if (expr.find(family + "{") != std::string::npos) optional = true;
      }
      queries.push_back({title, expr, optional, target.at("instant") == true});
    }
  }

  Exporter exporter("scan:\n  self_metrics: true\n");
  ASSERT_TRUE(exporter.ok()) << exporter.process().Stderr();
  const auto start = steady_clock::now();
  HttpResponse direct = Http(exporter.port(), "GET", "/metrics", {}, kScanLimit);
  const double scan_s = std::chrono::duration<double>(steady_clock::now() - start).count();
  ASSERT_EQ(direct.status, 200) << direct.body.substr(0, 500);
  // A family the exporter serves is no longer optional here.
  for (PanelQuery& q : queries) {
    if (!q.optional) continue;
    q.optional = false;
    for (const std::string& family : optional_families) {
      if (q.expr.find(family + "{") != std::string::npos &&
          (family.rfind("path:", 0) == 0 ||
           direct.body.find("\n# TYPE " + family + " ") == std::string::npos)) {
        q.optional = true;
      }
    }
  }

  const int interval_s = static_cast<int>(std::ceil(3 * scan_s)) + 2;
  PrometheusServer prometheus(exporter.port(), interval_s, "", "",
                              SPACETALLY_SOURCE_DIR "/dist/rules/spacetally.rules.yml");
  ASSERT_TRUE(prometheus.ok()) << prometheus.process().Stderr();
  ASSERT_FALSE(prometheus.FirstScrape().empty()) << "no scrape finished in time\n"
                                                 << prometheus.process().Stderr();
  const std::string instance = "127.0.0.1:" + std::to_string(exporter.port());

  // The host variable, as Grafana asks for it.
  json::value instances =
      Query(prometheus.port(), "group by (instance) (disk_usage_node_disk_usage_level_1_bytes)");
  ASSERT_TRUE(instances.is_array() && instances.as_array().size() == 1u)
      << json::serialize(instances);
  EXPECT_EQ(json::value_to<std::string>(instances.as_array()[0].at("metric").at("instance")),
            instance);

  // The query as Grafana sends it, with the default variables.
  auto expand = [&](std::string expr) {
    const std::pair<std::string, std::string> values[] = {
        {"$host_label", "instance"}, {"$instance", instance}, {"$lookback", lookback}};
    for (const auto& [name, value] : values) {
      for (size_t at; (at = expr.find(name)) != std::string::npos;) {
        expr.replace(at, name.size(), value);
      }
    }
    return expr;
  };
  // What is wrong with a query's answer at `time` (empty: now); empty when
  // nothing is.
  auto problem = [&](const PanelQuery& q, const std::string& time) -> std::string {
    std::string target = "/api/v1/query?query=" + UrlEncode(expand(q.expr));
    if (!time.empty()) target += "&time=" + time;
    json::value v = GetJson(prometheus.port(), target);
    if (!v.is_object() || v.at("status") != "success") {
      return "does not parse: " + json::serialize(v);
    }
    if (!q.optional && v.at("data").at("result").as_array().empty()) return "no data";
    return "";
  };

  // Growth and counters need a second scrape, the rules an evaluation after
  // it: wait until every query that must return data does.
  std::map<std::string, std::string> missing;
  const auto deadline = steady_clock::now() + std::chrono::seconds(8 * interval_s + 60);
  do {
    missing.clear();
    for (const PanelQuery& q : queries) {
      if (std::string p = problem(q, ""); !p.empty()) missing[q.panel + ": " + q.expr] = p;
    }
    if (missing.empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } while (steady_clock::now() < deadline);
  for (const auto& [query, p] : missing) ADD_FAILURE() << query << ": " << p;

  // The moment before the next scrape's samples land, after a scrape as
  // long as the example timeout. Later scrapes of this test's own server
  // only make the newest sample younger.
  const double newest =
      OnlyValue(Query(prometheus.port(), "timestamp(up{instance=\"" + instance + "\"})"));
  ASSERT_FALSE(std::isnan(newest));
  const std::string stale_time = std::to_string(newest + interval_example + timeout_example - 1);
  // Without the look-back the panels would go blank then.
  EXPECT_EQ(problem({"bare selector", "up{$host_label=~\"$instance\"}", false, true}, stale_time),
            "no data");
  for (const PanelQuery& q : queries) {
    if (!q.instant || q.expr.find("path:") != std::string::npos) continue;
    EXPECT_EQ(problem(q, stale_time), "") << q.panel << ": " << q.expr << " at " << stale_time;
  }
}

TEST(PrometheusRicherAnswersTest, EveryOptionReachesPrometheus) {
  Exporter exporter(
      "scan:\n"
      "  families: [entries, apparent_bytes, latest_mtime]\n"
      "  top_owners: 5\n"
      "  deeper: [{path: /etc, depth: 4}]\n"
      "  max_series: 200000\n"
      "  exclude_patterns: ['*.spacetally-none']\n"
      "  exclude_if_present: [CACHEDIR.TAG]\n");
  ASSERT_TRUE(exporter.ok()) << exporter.process().Stderr();

  const ByHand by_hand = ScrapeByHand(exporter.port());
  const HttpResponse& direct = by_hand.response;
  ASSERT_EQ(direct.status, 200) << direct.body.substr(0, 500);
  EXPECT_EQ(PromtoolComplaints(direct.body), "");

  std::vector<std::string> families = {
      "disk_usage_node_owner_bytes",
      "disk_usage_node_disk_usage_level_3_bytes",
      "disk_usage_node_disk_usage_level_4_bytes",
      "disk_usage_node_entries_level_3",
      "disk_usage_node_apparent_size_level_3_bytes",
      "disk_usage_node_latest_mtime_level_4_seconds",
      "spacetally_series_dropped",
  };
  families.insert(families.end(), std::begin(kOptionalFamilies), std::end(kOptionalFamilies));
  for (const std::string& f : families) {
    EXPECT_NE(direct.body.find("# TYPE " + f + " gauge\n"), std::string::npos) << f;
  }
  EXPECT_EQ(TextValue(direct.body, "spacetally_series_dropped"), 0);

  PrometheusServer prometheus(exporter.port(), by_hand.interval_s, "");
  ASSERT_TRUE(prometheus.ok()) << prometheus.process().Stderr();
  const int prom_port = prometheus.port();
  ASSERT_TRUE(FirstScrapeUp(prometheus));
  for (const std::string& f : families) {
    EXPECT_GT(OnlyValue(Query(prom_port, "count(" + f + ")")), 0) << f;
  }
  // Every level-1 entry carries each family, and deeper levels stay below
  // the rule's path.
  EXPECT_EQ(PathLabels(Query(prom_port, "disk_usage_node_entries_level_1")),
            ReportableChildren("/"));
  EXPECT_TRUE(std::isnan(OnlyValue(
      Query(prom_port, "count(disk_usage_node_disk_usage_level_3_bytes{path!~\"/etc/.*\"})"))))
      << "no level-3 sample outside /etc";
  EXPECT_GT(OnlyValue(Query(prom_port, "disk_usage_node_entries_level_1{path=\"/etc\"}")), 10);
}

}  // namespace
}  // namespace spacetally::testing
