// The Kubernetes manifests of dist/kubernetes and the Prometheus side of a
// fleet, read as the cluster and the exporter read them: what the DaemonSet
// must hold for the scan to see the node's tree as the node does (the mount,
// its propagation, the one capability, the probes), that the configuration
// it mounts decodes with the exporter's own decoder to a scan of /host, and
// that every scraper finds the pods by the labels they carry and keeps the
// node's name. The schemas themselves are checked by validate.mjs.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "support.h"

namespace spacetally {
namespace {

const std::string kDist = std::string(SPACETALLY_SOURCE_DIR) + "/dist";

std::map<std::string, YAML::Node> ByKind(const std::string& file) {
  std::map<std::string, YAML::Node> out;
  for (const YAML::Node& doc : YAML::LoadAllFromFile(file)) {
    if (doc.IsMap()) out[doc["kind"].as<std::string>()] = doc;
  }
  return out;
}

// The entry of a sequence of mappings whose `key` is `value`; null if none.
YAML::Node Named(const YAML::Node& list, const std::string& value,
                 const std::string& key = "name") {
  for (const YAML::Node& item : list) {
    if (item[key] && item[key].as<std::string>() == value) return item;
  }
  return YAML::Node(YAML::NodeType::Null);
}

std::vector<std::string> Strings(const YAML::Node& list) {
  std::vector<std::string> out;
  for (const YAML::Node& item : list) out.push_back(item.as<std::string>());
  return out;
}

// The user the image runs as, from the script that builds it.
int64_t ImageUid() {
  const std::string script = testing::ReadFile(kDist + "/container/build-image.sh");
  std::smatch m;
  if (!std::regex_search(script, m, std::regex(R"(\nuid=([0-9]+)\n)"))) return -1;
  return std::stoll(m[1]);
}

TEST(ManifestsTest, DaemonSetSeesTheNodesTreeWithOneCapability) {
  auto docs = ByKind(kDist + "/kubernetes/spacetally.yaml");
  ASSERT_TRUE(docs.contains("DaemonSet") && docs.contains("ConfigMap") && docs.contains("Service"));
  const YAML::Node pod = docs["DaemonSet"]["spec"]["template"]["spec"];
  EXPECT_FALSE(pod["hostPID"].as<bool>());
  EXPECT_EQ(pod["securityContext"]["runAsUser"].as<int64_t>(), ImageUid());
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  // Every node: one toleration that matches every taint.
  ASSERT_EQ(pod["tolerations"].size(), 1u);
  EXPECT_EQ(pod["tolerations"][0]["operator"].as<std::string>(), "Exists");
  EXPECT_FALSE(pod["tolerations"][0]["key"]);
  EXPECT_FALSE(pod["tolerations"][0]["effect"]);

  ASSERT_EQ(pod["containers"].size(), 1u);
  const YAML::Node c = pod["containers"][0];
  const YAML::Node sc = c["securityContext"];
  EXPECT_TRUE(sc["readOnlyRootFilesystem"].as<bool>());
  EXPECT_EQ(Strings(sc["capabilities"]["drop"]), std::vector<std::string>{"ALL"});
  EXPECT_EQ(Strings(sc["capabilities"]["add"]), std::vector<std::string>{"DAC_READ_SEARCH"});
  EXPECT_FALSE(sc["privileged"].as<bool>());

  // The node's "/" at /host, read-only, with the node's later mounts.
  const YAML::Node host = Named(c["volumeMounts"], "/host", "mountPath");
  ASSERT_TRUE(host.IsMap());
  EXPECT_TRUE(host["readOnly"].as<bool>());
  EXPECT_EQ(host["mountPropagation"].as<std::string>(), "HostToContainer");
  const YAML::Node host_volume = Named(pod["volumes"], host["name"].as<std::string>());
  ASSERT_TRUE(host_volume.IsMap());
  EXPECT_EQ(host_volume["hostPath"]["path"].as<std::string>(), "/");

  // The configuration where the image's command looks for it.
  const std::vector<std::string> args = Strings(c["args"]);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--config");
  const std::string config_dir = args[1].substr(0, args[1].rfind('/'));
  const YAML::Node config_mount = Named(c["volumeMounts"], config_dir, "mountPath");
  ASSERT_TRUE(config_mount.IsMap()) << config_dir;
  const YAML::Node config_volume = Named(pod["volumes"], config_mount["name"].as<std::string>());
  EXPECT_EQ(config_volume["configMap"]["name"].as<std::string>(),
            docs["ConfigMap"]["metadata"]["name"].as<std::string>());
  const std::string file = args[1].substr(config_dir.size() + 1);
  ASSERT_TRUE(docs["ConfigMap"]["data"][file]) << file;

  // The ConfigMap as the exporter decodes it: a scan of /host, served on
  // the port the probes and scrapers use.
  config::Config decoded;
  ASSERT_FALSE(config::DecodeConfig(docs["ConfigMap"]["data"][file].as<std::string>(), decoded));
  EXPECT_EQ(decoded.scan.root, "/host");
  EXPECT_EQ(decoded.address, "0.0.0.0");
  const YAML::Node port = Named(c["ports"], "metrics");
  ASSERT_TRUE(port.IsMap());
  EXPECT_EQ(port["containerPort"].as<int64_t>(), decoded.port);

  for (const char* probe : {"livenessProbe", "readinessProbe"}) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(c[probe]["httpGet"]["path"].as<std::string>(), "/healthz");
    EXPECT_EQ(c[probe]["httpGet"]["port"].as<std::string>(), "metrics");
  }
  for (const char* kind : {"requests", "limits"}) {
    EXPECT_TRUE(c["resources"][kind]["memory"]) << kind;
  }

  // The Service finds the pods by their labels.
  const YAML::Node labels = docs["DaemonSet"]["spec"]["template"]["metadata"]["labels"];
  for (const auto& kv : docs["Service"]["spec"]["selector"]) {
    EXPECT_EQ(labels[kv.first.as<std::string>()].as<std::string>(), kv.second.as<std::string>());
  }
  EXPECT_EQ(docs["Service"]["spec"]["ports"][0]["targetPort"].as<std::string>(), "metrics");
}

// The image's own configuration scans /host on the port it exposes.
TEST(ManifestsTest, ImageConfigurationScansHost) {
  config::Config decoded;
  ASSERT_FALSE(
      config::DecodeConfig(testing::ReadFile(kDist + "/container/spacetally.yaml"), decoded));
  EXPECT_EQ(decoded.scan.root, "/host");
  EXPECT_EQ(decoded.port, 8080);
  EXPECT_EQ(decoded.address, "0.0.0.0");
  const std::string script = testing::ReadFile(kDist + "/container/build-image.sh");
  EXPECT_NE(script.find("--port 8080/tcp"), std::string::npos);
  EXPECT_NE(script.find("http://127.0.0.1:8080/healthz"), std::string::npos);
}

// Both scrapers select the DaemonSet's pods and keep the node's name.
TEST(ManifestsTest, ScrapersKeepTheNodeName) {
  auto docs = ByKind(kDist + "/kubernetes/spacetally.yaml");
  const YAML::Node labels = docs["DaemonSet"]["spec"]["template"]["metadata"]["labels"];
  const std::string ns = docs["DaemonSet"]["metadata"]["namespace"].as<std::string>();

  const YAML::Node monitor = ByKind(kDist + "/kubernetes/podmonitor.yaml")["PodMonitor"];
  ASSERT_TRUE(monitor.IsMap());
  for (const auto& kv : monitor["spec"]["selector"]["matchLabels"]) {
    EXPECT_EQ(labels[kv.first.as<std::string>()].as<std::string>(), kv.second.as<std::string>());
  }
  const YAML::Node endpoint = monitor["spec"]["podMetricsEndpoints"][0];
  EXPECT_EQ(endpoint["port"].as<std::string>(), "metrics");
  const YAML::Node node = Named(endpoint["relabelings"], "node", "targetLabel");
  ASSERT_TRUE(node.IsMap());
  EXPECT_EQ(Strings(node["sourceLabels"]),
            std::vector<std::string>{"__meta_kubernetes_pod_node_name"});

  const YAML::Node scrape =
      YAML::LoadFile(kDist + "/kubernetes/prometheus-scrape.yml")["scrape_configs"][0];
  const YAML::Node sd = scrape["kubernetes_sd_configs"][0];
  EXPECT_EQ(sd["role"].as<std::string>(), "pod");
  EXPECT_EQ(Strings(sd["namespaces"]["names"]), std::vector<std::string>{ns});
  const std::string selector = sd["selectors"][0]["label"].as<std::string>();
  const size_t eq = selector.find('=');
  ASSERT_NE(eq, std::string::npos);
  EXPECT_EQ(labels[selector.substr(0, eq)].as<std::string>(), selector.substr(eq + 1));
  const YAML::Node keep_node = Named(scrape["relabel_configs"], "node", "target_label");
  ASSERT_TRUE(keep_node.IsMap());
  EXPECT_EQ(Strings(keep_node["source_labels"]),
            std::vector<std::string>{"__meta_kubernetes_pod_node_name"});
  // Only the metrics port: a pod with another port would be scraped twice.
  const YAML::Node port = Named(scrape["relabel_configs"], "metrics", "regex");
  ASSERT_TRUE(port.IsMap());
  EXPECT_EQ(port["action"].as<std::string>(), "keep");
}

}  // namespace
}  // namespace spacetally
