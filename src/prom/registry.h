// The metrics registry: collectors register once, and every gather runs them
// all, tests each sample and returns the families sorted for exposition.
// HandlerFor serves a registry on an HTTP route.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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

  // Says that every scrape readied with the same `answer` gets the same
  // samples (nothing in them depends on the scrape itself), so that their
  // encoded bodies may be one (see SharedAnswers). Null: this scrape's own.
  void ShareAnswer(std::shared_ptr<const void> answer);
  std::shared_ptr<const void> SharedAnswer() const;

 private:
  const std::optional<Clock::time_point> deadline_;
  mutable Mutex mu_;
  std::optional<std::string> unavailable_ GUARDED_BY(mu_);
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> kept_ GUARDED_BY(mu_);
  std::shared_ptr<const void> shared_answer_ GUARDED_BY(mu_);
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

// A gathered sample read where it lies: `record` belongs to `sample`, which
// is held for as long as the record is read.
struct HeldRecord {
  std::unique_ptr<Sample> sample;
  const MetricRecord* record = nullptr;
};

// A family of gathered samples: their records copied (MetricFamily) or read
// where they lie (HeldFamily).
template <typename Record>
struct FamilyOf {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Record> metrics;
};
using MetricFamily = FamilyOf<MetricRecord>;

struct GatherResult {
  // Sorted by name; samples by label count, then label values byte-wise.
  std::vector<MetricFamily> families;
  // Every failed test, in the order the samples arrived.
  std::vector<Error> errors;
};

using HeldFamily = FamilyOf<HeldRecord>;  // Registry::GatherHeld

struct HeldGatherResult {
  std::vector<HeldFamily> families;  // in GatherResult's order
  std::vector<Error> errors;
};

inline const MetricRecord& RecordOf(const MetricRecord& r) { return r; }
inline const MetricRecord& RecordOf(const HeldRecord& r) { return *r.record; }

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
  // The same samples, tests and order, but a sample that holds its record
  // (Sample::Record) is kept and its record read in place rather than
  // copied: an answer kept to be served again costs no copy of it per
  // gather, only the samples' places.
  HeldGatherResult GatherHeld(ScrapeContext* scrape = nullptr) const;

 private:
  std::vector<std::shared_ptr<Collector>> Collectors() const EXCLUDES(mu_);

  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Desc>> descs_ GUARDED_BY(mu_);  // of checked collectors
};

// A new, empty registry.
std::unique_ptr<Registry> NewRegistry();

// The error text of a failed gather: the message of a single error, or
// "%d error(s) occurred:" followed by "\n* <message>" for each.
std::string JoinErrors(const std::vector<Error>& errors);

// The exposition formats and content encodings (prom/expfmt.h).
enum class Format;
enum class Encoding;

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

// The families of a gather, or nothing when the scrape was answered with an
// error instead (503 when a collector marked it unavailable, 500 with the
// gather's errors): ServeGather's first half.
std::optional<std::vector<MetricFamily>> GatherOrReply(Registry& registry, ScrapeContext& scrape,
                                                       http::ResponseWriter& w);

// Answers encoded once and sent to every scrape that shares them: scrapes
// readied with the same answer (ScrapeContext::ShareAnswer) and asking for
// the same format and encoding get one immutable body, which the HTTP layer
// sends from its I/O threads (ResponseWriter::WriteShared). Memory then
// follows the answers, not the number of their readers.
//
// Thread-safe. Holds no answer itself: a body lives while a response sends
// it (or is being built), and the next scrape after that builds it anew.
class SharedAnswers final {
 public:
  // `on_large_freed` runs when megabytes have been let go (say, to return
  // memory): the bytes of a body of a MiB or more, by whichever reader was
  // the last, and, while a large body is encoded, the records behind it.
  explicit SharedAnswers(std::function<void()> on_large_freed = {});

  // Answers the scrape as ServeGather does, byte for byte, the body written
  // with WriteShared: the body of its shared answer when another scrape has
  // it (waiting while that one builds it), else gathered and encoded here.
  void Serve(Registry& registry, const HandlerOpts& opts, ScrapeContext& scrape,
             http::ResponseWriter& w, const http::Request& r);

 private:
  // An encoded body and the encoding it is really in (identity when the
  // compressor could not start).
  struct Body final : http::ResponseWriter::SharedBody {
    Encoding encoding{};
  };
  struct Entry {
    std::weak_ptr<const void> answer;
    const void* answer_address = nullptr;
    std::string content_type;
    Encoding encoding{};
    std::weak_ptr<const Body> body;
    bool building = false;
  };

  // The body of `answer` in this form, waiting while another scrape builds
  // it; null when this scrape must build it (it is then marked as building).
  std::shared_ptr<const Body> Find(const std::shared_ptr<const void>& answer,
                                   const std::string& content_type, Encoding encoding)
      EXCLUDES(mu_);
  // Ends this scrape's building: `body` (null when it could not be built)
  // for the scrapes waiting.
  void Built(const std::shared_ptr<const void>& answer, const std::string& content_type,
             Encoding encoding, const std::shared_ptr<const Body>& body) EXCLUDES(mu_);
  // The body of a gather's families, or nothing when the scrape was
  // answered with an error in its place.
  template <class Gathered>
  std::optional<std::shared_ptr<const Body>> EncodeOrReply(Gathered&& gathered,
                                                           ScrapeContext& scrape,
                                                           http::ResponseWriter& w, Format format,
                                                           Encoding encoding,
                                                           size_t chunk_size) const;
  // Encodes the families, letting go of them as it goes; null when no
  // memory could be had for the body.
  template <class Family>
  std::shared_ptr<const Body> Encode(Format format, Encoding encoding,
                                     std::vector<Family>&& families, size_t chunk_size) const;

  const std::function<void()> on_large_freed_;
  Mutex mu_;
  std::condition_variable_any built_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace spacetally::prom
