// Gather and encode of 100,000 samples, the size of a large host's depth-1
// and depth-2 entries, for every format and encoding. Run by hand:
//   prom_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http/http.h"
#include "prom/expfmt.h"
#include "prom/registry.h"

namespace spacetally::prom {
namespace {

// Has to stay a multiple of 1000: Collect pushes 1 + 999 samples for each of kSamples / 1000 top
// entries, here 100 x 1000 = 100,000, and both benchmarks report kSamples items per iteration.
constexpr int kSamples = 100000;

class PathsCollector final : public Collector {
 public:
  PathsCollector()
      : level1_(NewDesc("disk_usage_node_disk_usage_level_1_bytes",
                        "Disk usage of the directory/file level 1", {"path"})),
        level2_(NewDesc("disk_usage_node_disk_usage_bytes", "Disk usage of the directory/file",
                        {"path"})) {}
  void Describe(std::vector<std::shared_ptr<const Desc>>&) override {}
  void Collect(SampleSink& out) override {
    // 100 top-level entries with 999 children each, pushed depth-first as
    // the disk usage walk does.
    for (int i = 0; i < kSamples / 1000; ++i) {
      std::string top = "/top-directory-" + std::to_string(i);
      Push(out, level1_, 123456789.0 * i, top);
      for (int j = 0; j < 999; ++j) {
        Push(out, level2_, 4096.0 * (j + 1) * (i + 1), top + "/entry-" + std::to_string(j));
      }
    }
  }

 private:
  // Takes the path by value so that it can be moved into the label list. A sample that fails to
  // build is left out and the pass goes on.
  static void Push(SampleSink& out, const std::shared_ptr<const Desc>& d, double v,
                   std::string path) {
    auto s = NewConstSample(d, ValueType::kGauge, v, {std::move(path)});
    if (s.ok()) out.Push(std::move(s).value());
  }
  std::shared_ptr<const Desc> level1_, level2_;
};

// Counts what would go onto the connection.
class NullWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  // Adds up lengths and drops the data, so no socket or copy cost enters the timing. It reports
  // success each time, so the handler never takes a write-error path.
  Error Write(std::string_view data) override {
    bytes += data.size();
    ++writes;
    return {};
  }
  http::Header header_;
  size_t bytes = 0;
  size_t writes = 0;
};

// Built on the first call and shared by both benchmarks, so its setup is not repeated per
// benchmark. The registry is never deleted, which keeps its destructor out of process exit.
Registry& SharedRegistry() {
  static Registry* reg = [] {
    auto* r = new Registry;
    (void)r->Register(std::make_shared<PathsCollector>());
    return r;
  }();
  return *reg;
}

void BM_Gather(benchmark::State& state) {
  for (auto _ : state) {
    GatherResult r = SharedRegistry().Gather();
    // Without this the compiler could treat the gathered result as unused and drop work that is
    // being timed.
    benchmark::DoNotOptimize(r.families.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

// Indexed by the first argument of BM_Scrape. kFormatName must keep the same order, or the labels
// name the wrong format.
const char* kAccept[] = {
    "text/plain",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
};
const char* kFormatName[] = {"text", "delimited", "proto-text", "compact-text"};
const char* kEncoding[] = {"identity", "gzip", "zstd"};

// Arguments: format index, encoding index.
void BM_Scrape(benchmark::State& state) {
  // The request and the handler are made once, outside the loop, so an iteration times the answer
  // alone.
  http::Request req;
  req.method = "GET";
  req.header.Add("Accept", kAccept[state.range(0)]);
  req.header.Add("Accept-Encoding", kEncoding[state.range(1)]);
  http::Handler h = HandlerFor(SharedRegistry(), {});
  size_t bytes = 0;
  for (auto _ : state) {
    // A new writer for each iteration, so that bytes ends up as the size of one body and not a
    // running sum.
    NullWriter w;
    h(w, req);
    bytes = w.bytes;
  }
  state.SetLabel(std::string(kFormatName[state.range(0)]) + "/" + kEncoding[state.range(1)]);
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
// Four formats by three encodings gives 12 runs. The ranges must match the lengths of kAccept and
// kEncoding, which are indexed unchecked.
BENCHMARK(BM_Scrape)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace spacetally::prom
