// The metrics registry: collectors register once, and every gather runs them
// all, tests each sample and returns the families sorted for exposition.
// HandlerFor serves a registry on an HTTP route.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "http/http.h"
#include "prom/metric.h"

namespace spacetally::prom {

// One scrape as its collectors see it: when the scraper stops waiting, and a
// way to say that no answer can be given. Made by the handler for each
// request and shared by the threads of its gather; thread-safe.
class ScrapeContext final {
 public:
  using Clock = std::chrono::steady_clock;
  ScrapeContext() = default;
  explicit ScrapeContext(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  ScrapeContext(const ScrapeContext&) = delete;
  ScrapeContext& operator=(const ScrapeContext&) = delete;

  // When the scraper gives up, from its "X-Prometheus-Scrape-Timeout-Seconds"
  // header; none when it did not say.
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // Makes the handler answer 503 with `reason` instead of any sample. The
  // first reason given stays.
  void SetUnavailable(std::string reason);
  std::optional<std::string> Unavailable() const;

  // What a collector readied for this scrape before the gather (an answer
  // it waited for without a thread), under a key of its own (its address).
  void Keep(const void* key, std::shared_ptr<const void> value);
  // Null when nothing was kept under `key`.
  std::shared_ptr<const void> Kept(const void* key) const;

 private:
  const std::optional<Clock::time_point> deadline_;
  mutable Mutex mu_;
  std::optional<std::string> unavailable_ GUARDED_BY(mu_);
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> kept_ GUARDED_BY(mu_);
};

// Readies a scrape before its gather without holding the calling thread
// (say, a wait for a scan another scrape started), then calls `ready` once,
// on any thread, maybe before returning: true when the gather will answer
// without long work, false when it will do that work itself.
using ScrapePreparer =
    std::function<void(const std::shared_ptr<ScrapeContext>&, std::function<void(bool)>)>;

// The deadline a request's "X-Prometheus-Scrape-Timeout-Seconds" header sets,
// counted from `received`; none when the header is absent or not a positive
// number of seconds.
std::optional<ScrapeContext::Clock::time_point> ScrapeDeadline(
    const http::Header& header, ScrapeContext::Clock::time_point received);

// The sample queue of one gather. Push waits while the queue is full, so a
// collector producing faster than the gather files samples is slowed down
// instead of piling samples up. Used by the collecting threads of one gather.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Push(std::unique_ptr<Sample> sample) = 0;
  // The scrape this gather serves; null when the gather serves none.
  virtual ScrapeContext* scrape() { return nullptr; }
};

// Something that produces samples. Collect may be called from several
// gathers at once, each on a thread of its own, and must tolerate that.
class Collector {
 public:
  virtual ~Collector() = default;
  // Announces every descriptor the collector may use. A collector that
  // announces none is registered unchecked: its samples are tested only
  // when gathered.
  virtual void Describe(std::vector<std::shared_ptr<const Desc>>& out) = 0;
  virtual void Collect(SampleSink& out) = 0;
};

// Mirrors io.prometheus.client.MetricType.
enum class MetricType { kCounter = 0, kGauge = 1, kSummary = 2, kUntyped = 3, kHistogram = 4 };

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<MetricRecord> metrics;
};

struct GatherResult {
  // Sorted by name; samples by label count, then label values byte-wise.
  std::vector<MetricFamily> families;
  // Every failed test, in the order the samples arrived.
  std::vector<Error> errors;
};

// Thread-safe: Register and Gather may run concurrently; a gather works on
// the collectors registered when it started. Collectors are shared with
// whoever registered them.
class Registry final {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Tests the announced descriptors against each other and against those of
  // earlier collectors and refuses the collector on the first conflict.
  [[nodiscard]] Error Register(std::shared_ptr<Collector> collector);

  // Runs every collector on worker threads, tests and files each sample on
  // the calling thread as it arrives, and sorts the result. Collectors see
  // `scrape` (which may be null) through their sample queue.
  GatherResult Gather(ScrapeContext* scrape = nullptr) const;

 private:
  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Desc>> descs_ GUARDED_BY(mu_);  // of checked collectors
};

// A new, empty registry.
std::unique_ptr<Registry> NewRegistry();

// The error text of a failed gather: the message of a single error, or
// "%d error(s) occurred:" followed by "\n* <message>" for each.
std::string JoinErrors(const std::vector<Error>& errors);

// Options of the metrics handler; every field at its default is what the
// service uses.
struct HandlerOpts {
  // Bytes of encoded (and again of compressed) output collected before one
  // write to the connection.
  size_t chunk_size = 32 * 1024;
};

// A handler that gathers from the registry on every request and answers in
// the negotiated exposition format and content encoding, or with 500 and
// the gather's errors, or with 503 when a collector marked the scrape
// unavailable. Any method is served alike. The registry must outlive
// the handler.
http::Handler HandlerFor(Registry& registry, HandlerOpts opts);

// What HandlerFor's handler does, for a scrape made (and possibly readied)
// by the caller.
void ServeGather(Registry& registry, const HandlerOpts& opts, ScrapeContext& scrape,
                 http::ResponseWriter& w, const http::Request& r);

}  // namespace spacetally::prom
