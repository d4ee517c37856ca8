// The installed service files: what "cmake --install" lays down, that the
// pieces agree with each other and with the built-in defaults, and that the
// tools which consume them accept them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/duration.h"
#include "config/config.h"
#include "e2e_support.h"
#include "support.h"

namespace spacetally::testing {
namespace {

// The settings of one section of a unit file, a key given several times
// keeping every value.
std::multimap<std::string, std::string> UnitSection(const std::string& text,
                                                    const std::string& section) {
  std::multimap<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      current = line;
      continue;
    }
    size_t eq = line.find('=');
    if (current == "[" + section + "]" && eq != std::string::npos)
      keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

std::string Only(const std::multimap<std::string, std::string>& keys, const std::string& key) {
  if (keys.count(key) != 1) return "<" + std::to_string(keys.count(key)) + " values>";
  return keys.find(key)->second;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir();
    install_status_ =
        RunCommand("env -u DESTDIR cmake --install '" SPACETALLY_BUILD_DIR "' --prefix '" +
                       prefix_->path() + "'",
                   &install_output_);
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << install_output_; }

  static std::string At(const std::string& rel) { return prefix_->Join(rel); }

  static inline TempDir* prefix_ = nullptr;
  static inline int install_status_ = -1;
  static inline std::string install_output_;
};

constexpr char kUnit[] = "lib/systemd/system/spacetally.service";
constexpr char kConfig[] = "etc/kelvo-exporter/spacetally.yaml";

TEST_F(InstallTest, UnitRunsTheInstalledBinaryUnprivilegedWithAFullView) {
  ASSERT_TRUE(IsExecutable(At("bin/spacetally")));
  const std::string unit = ReadFile(At(kUnit));
  ASSERT_FALSE(unit.empty());
  auto service = UnitSection(unit, "Service");

  EXPECT_EQ(Only(service, "ExecStart"), At("bin/spacetally") + " --config " + At(kConfig));

  // The account the unit names is the one sysusers.d creates.
  const std::string sysusers = ReadFile(At("lib/sysusers.d/spacetally.conf"));
  EXPECT_NE(sysusers.find("\nu " + Only(service, "User") + " "), std::string::npos) << sysusers;
  EXPECT_NE(Only(service, "User"), "root");

  // Exactly the capability that lets the scan read every directory.
  EXPECT_EQ(Only(service, "AmbientCapabilities"), "CAP_DAC_READ_SEARCH");
  EXPECT_EQ(Only(service, "CapabilityBoundingSet"), "CAP_DAC_READ_SEARCH");
  EXPECT_EQ(Only(service, "NoNewPrivileges"), "yes");

  // Read-only, but nothing hidden from the scan: a private /tmp, a hidden
  // home or an inaccessible path would be reported as empty.
  EXPECT_EQ(Only(service, "ProtectSystem"), "strict");
  EXPECT_EQ(Only(service, "ProtectHome"), "read-only");
  for (const char* key : {"DynamicUser", "PrivateTmp"}) {
    EXPECT_TRUE(service.count(key) == 0 || Only(service, key) == "no") << key;
  }
  for (const char* key :
       {"InaccessiblePaths", "TemporaryFileSystem", "ReadOnlyPaths", "BindPaths"}) {
    EXPECT_EQ(service.count(key), 0u) << key;
  }

  // The log folder systemd makes writable is the one the example logs into.
  YAML::Node config = YAML::LoadFile(At(kConfig));
  EXPECT_EQ(config["log"]["log_path"].as<std::string>(),
            "/var/log/" + Only(service, "LogsDirectory") + "/exporter.log");

  std::string out;
  EXPECT_EQ(RunCommand("systemd-analyze verify --man=no '" + At(kUnit) + "'", &out), 0) << out;
  EXPECT_EQ(out, "") << "systemd-analyze complained";
}

TEST_F(InstallTest, ExampleConfigurationHoldsEveryKeyWithItsDefault) {
  YAML::Node config = YAML::LoadFile(At(kConfig));
  const spacetally::config::Config& d = spacetally::config::DefaultConfig();
  YAML::Node log = config["log"];
  ASSERT_TRUE(log.IsMap());
  EXPECT_EQ(log["level"].as<std::string>(), d.logging.level);
  EXPECT_EQ(log["max_size"].as<std::string>(), d.logging.max_size);
  Result<int64_t> max_age = ParseDuration(log["max_age"].as<std::string>());
  ASSERT_TRUE(max_age.ok());
  EXPECT_EQ(*max_age, d.logging.max_age);
  EXPECT_TRUE(log["log_path"].IsScalar());  // checked against the unit above
  EXPECT_EQ(config["address"].as<std::string>(), d.address);
  EXPECT_EQ(config["port"].as<int64_t>(), d.port);
  EXPECT_EQ(config["metricsPath"].as<std::string>(), d.metrics_path);
  EXPECT_EQ(config["scrape_uri"].as<std::string>(), "");
  EXPECT_EQ(config["insecure"].as<bool>(), false);
  EXPECT_EQ(config.size(), 6u);
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(InstallTest, ExampleConfigurationStartsTheExporter) {
  // The example as installed, but on a free port and logging into a temporary
  // folder; everything else is read by the exporter's own loader.
  YAML::Node config = YAML::LoadFile(At(kConfig));
  TempDir dir;
  const int port = FreePort();
  config["port"] = port;
  config["log"]["log_path"] = dir.Join("log/exporter.log");
  YAML::Emitter out;
  out << config;
  dir.WriteFile("spacetally.yaml", out.c_str());

  Process exporter(At("bin/spacetally"), {"--config", dir.Join("spacetally.yaml")});
  ASSERT_TRUE(WaitForPort(port)) << exporter.Stderr();
  EXPECT_NE(exporter.Stderr().find("CommonConfig file loaded"), std::string::npos)
      << exporter.Stderr();
  EXPECT_EQ(exporter.Stderr().find("Failed"), std::string::npos) << exporter.Stderr();
  EXPECT_EQ(Http(port, "GET", "/healthz").status, 200);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(exporter.Wait(), 0) << exporter.Stderr();
  EXPECT_NE(ReadFile(dir.Join("log/exporter.log")).find("Exit exporter server completed"),
            std::string::npos);
}

TEST_F(InstallTest, ManualPageAndRulesAreInstalled) {
  std::string out;
  EXPECT_EQ(RunCommand("lexgrog '" + At("share/man/man1/spacetally.1.gz") + "'", &out), 0) << out;
  EXPECT_EQ(RunCommand("promtool check rules '" + At("share/spacetally/spacetally.rules.yml") + "'",
                       &out),
            0)
      << out;
}

// An install into the prefix /usr, as the Debian package makes, puts the
// configuration where the exporter looks by default, not into /usr/etc.
TEST(InstallIntoUsrTest, ConfigurationGoesToEtc) {
  TempDir destdir;
  std::string out;
  ASSERT_EQ(RunCommand("DESTDIR='" + destdir.path() +
                           "' cmake --install '" SPACETALLY_BUILD_DIR "' --prefix /usr",
                       &out),
            0)
      << out;
  EXPECT_TRUE(IsExecutable(destdir.Join("usr/bin/spacetally")));
  EXPECT_FALSE(ReadFile(destdir.Join("etc/kelvo-exporter/spacetally.yaml")).empty());
  struct stat st;
  EXPECT_NE(::stat(destdir.Join("usr/etc").c_str(), &st), 0);
  auto service =
      UnitSection(ReadFile(destdir.Join("usr/lib/systemd/system/spacetally.service")), "Service");
  EXPECT_EQ(Only(service, "ExecStart"),
            "/usr/bin/spacetally --config /etc/kelvo-exporter/spacetally.yaml");
}

TEST_F(InstallTest, ScrapeConfigurationPassesPromtool) {
  const std::string path = At("share/doc/spacetally/prometheus-scrape.yml");
  std::string out;
  EXPECT_EQ(RunCommand("promtool check config '" + path + "'", &out), 0) << out;
  // A full scan of a large filesystem takes minutes, not Prometheus's 10s.
  YAML::Node job = YAML::LoadFile(path)["scrape_configs"][0];
  Result<int64_t> timeout = ParseDuration(job["scrape_timeout"].as<std::string>());
  ASSERT_TRUE(timeout.ok());
  EXPECT_GE(*timeout, int64_t{60'000'000'000});
}

}  // namespace
}  // namespace spacetally::testing
