#include "prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/os.h"
#include "base/strings.h"
#include "base/thread.h"

namespace spacetally::prom {
namespace {

// Samples waiting between the collecting workers and the gathering thread.
constexpr size_t kQueueCapacity = 1024;
// Samples a worker hands over at once. Handing them over one by one would
// wake the gathering thread for every sample, which costs more than testing
// and filing it.
constexpr size_t kBatch = 128;

// The queue and the workers of one gather. Workers claim collectors one at a
// time; the gathering thread takes every queued sample in one swap, so a
// worker rarely waits for it.
class GatherQueue final {
 public:
  GatherQueue(std::vector<std::shared_ptr<Collector>> collectors, ScrapeContext* scrape)
      : collectors_(std::move(collectors)), scrape_(scrape) {}
  GatherQueue(const GatherQueue&) = delete;
  GatherQueue& operator=(const GatherQueue&) = delete;

  // Leaves no worker behind: one blocked on a full queue is released and
  // drops what it pushes from then on.
  ~GatherQueue() {
    std::vector<Thread> workers;
    {
      MutexLock lk(mu_);
      abandoned_ = true;
      items_.clear();
      // Only this thread starts workers, so none is added after the swap.
      workers.swap(workers_);
    }
    producer_cv_.notify_all();
    for (Thread& t : workers) t.Join();
  }

  // Moves the queued samples into `batch` (which must be empty), waiting for
  // some; false once every collector has returned and nothing is left.
  // Starts another worker whenever collectors are still unclaimed and
  // nothing is ready, at most one worker per collector.
  bool Take(std::vector<std::unique_ptr<Sample>>& batch) {
    MutexLock lk(mu_);
    while (items_.empty()) {
      if (next_ >= collectors_.size() && running_ == 0) return false;
      if (next_ < collectors_.size() && workers_.size() < collectors_.size()) {
        ++running_;
        Result<Thread> worker = RealOs().StartThread("gather thread", [this] { Work(); });
        if (worker.ok()) {
          workers_.push_back(std::move(*worker));
          continue;
        }
        // The collectors nobody claimed would be missing from an answer that
        // looks whole: the scrape is refused instead, and the next one tries
        // again.
        --running_;
        next_ = collectors_.size();
        if (scrape_ != nullptr)
          scrape_->SetUnavailable("cannot gather: " + worker.error().message());
        failures_.push_back(worker.error().message());
        continue;
      }
      consumer_waiting_ = true;
      consumer_cv_.wait(lk);
      consumer_waiting_ = false;
    }
    batch.swap(items_);
    producer_cv_.notify_all();
    return true;
  }

  // Failures that escaped a collector, once Take has returned false.
  std::vector<std::string> TakeFailures() {
    MutexLock lk(mu_);
    return std::move(failures_);
  }

 private:
  // The sink one worker hands its collectors; collects samples into batches.
  class WorkerSink final : public SampleSink {
   public:
    explicit WorkerSink(GatherQueue& q) : q_(q) { batch_.reserve(kBatch); }
    void Push(std::unique_ptr<Sample> sample) override {
      batch_.push_back(std::move(sample));
      if (batch_.size() >= kBatch) Flush();
    }
    void Flush() {
      if (!batch_.empty()) q_.PushBatch(batch_);
    }
    ScrapeContext* scrape() override { return q_.scrape_; }

   private:
    GatherQueue& q_;
    std::vector<std::unique_ptr<Sample>> batch_;
  };

  // Waits while the queue is full, then moves the whole batch in.
  void PushBatch(std::vector<std::unique_ptr<Sample>>& batch) {
    MutexLock lk(mu_);
    producer_cv_.wait(
        lk, [this]() REQUIRES(mu_) { return items_.size() < kQueueCapacity || abandoned_; });
    if (!abandoned_) {
      std::move(batch.begin(), batch.end(), std::back_inserter(items_));
      if (consumer_waiting_) consumer_cv_.notify_one();
    }
    batch.clear();
  }

  void Work() {
    WorkerSink sink(*this);
    for (;;) {
      std::shared_ptr<Collector> c;
      {
        MutexLock lk(mu_);
        if (next_ >= collectors_.size()) {
          --running_;
          if (consumer_waiting_) consumer_cv_.notify_one();
          return;
        }
        c = collectors_[next_++];
      }
      // An exception leaving a worker thread would end the process; it
      // becomes a gather error instead, so the scrape fails visibly rather
      // than passing with the samples of the collector missing.
      try {
        c->Collect(sink);
      } catch (const std::exception& e) {
        MutexLock lk(mu_);
        failures_.push_back(e.what());
      } catch (...) {
        MutexLock lk(mu_);
        failures_.push_back("unknown exception");
      }
      sink.Flush();
    }
  }

  const std::vector<std::shared_ptr<Collector>> collectors_;
  ScrapeContext* const scrape_;
  Mutex mu_;
  std::condition_variable_any consumer_cv_;
  std::condition_variable_any producer_cv_;
  std::vector<std::unique_ptr<Sample>> items_ GUARDED_BY(mu_);
  std::vector<Thread> workers_ GUARDED_BY(mu_);  // joined by the destructor
  size_t next_ GUARDED_BY(mu_) = 0;              // next unclaimed collector
  size_t running_ GUARDED_BY(mu_) = 0;
  bool consumer_waiting_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
  std::vector<std::string> failures_ GUARDED_BY(mu_);
};

// Remembers filed samples by family and position in an open-addressing
// table. A repeat is found by the hash of its labels and then confirmed by
// comparing the labels themselves, so two different samples are never
// mistaken for one, whatever their hashes.
template <class Family>
class SeenSet final {
 public:
  explicit SeenSet(const std::vector<Family>& families) : families_(families) {}

  // False when an equal sample was inserted before.
  bool Insert(size_t family, size_t metric) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const uint64_t h = Hash(family, metric);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.metric == kEmpty) {
        s = Slot{h, static_cast<uint32_t>(family), static_cast<uint32_t>(metric)};
        ++count_;
        return true;
      }
      if (s.hash == h && s.family == family &&
          Labels(s.family, s.metric) == Labels(family, metric)) {
        return false;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t family = 0;
    uint32_t metric = kEmpty;
  };

  const std::vector<LabelPair>& Labels(size_t family, size_t metric) const {
    return RecordOf(families_[family].metrics[metric]).labels;
  }

  uint64_t Hash(size_t family, size_t metric) const {
    uint64_t h = 0xcbf29ce484222325u ^ family;
    for (const LabelPair& l : Labels(family, metric)) {
      h = (h ^ std::hash<std::string_view>{}(l.name)) * 0x100000001b3u;
      h = (h ^ std::hash<std::string_view>{}(l.value)) * 0x100000001b3u;
    }
    return h ^ (h >> 29);
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(old.size() * 2, 1024), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.metric == kEmpty) continue;
      size_t i = s.hash & mask;
      while (slots_[i].metric != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  const std::vector<Family>& families_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// A sample that does not hold its record, with the record it gave up, so
// that it can be held like one that does.
class ConsumedSample final : public Sample {
 public:
  ConsumedSample(std::unique_ptr<Sample> sample, MetricRecord record)
      : sample_(std::move(sample)), record_(std::move(record)) {}
  const Desc& desc() const override { return sample_->desc(); }
  Error Write(MetricRecord* out) const override {
    *out = record_;
    return {};
  }
  const MetricRecord* Record() const override { return &record_; }

 private:
  std::unique_ptr<Sample> sample_;
  MetricRecord record_;
};

// How a family takes a sample's record: by moving it out (MetricFamily)...
Error Take(std::unique_ptr<Sample>& sample, MetricRecord& out) { return sample->Consume(&out); }

// ... or by holding the sample and reading its record where it lies
// (HeldFamily); a sample that does not hold one gives it up to a holder.
Error Take(std::unique_ptr<Sample>& sample, HeldRecord& out) {
  if (sample->Record() == nullptr) {
    MetricRecord record;
    if (Error err = sample->Consume(&record)) return err;
    sample = std::make_unique<ConsumedSample>(std::move(sample), std::move(record));
  }
  out.record = sample->Record();
  out.sample = std::move(sample);
  return {};
}

// Tests samples and files them under their families.
template <class Family>
class Filer final {
 public:
  using Entry = typename decltype(Family::metrics)::value_type;

  Filer() : seen_(families_) {}
  Filer(const Filer&) = delete;
  Filer& operator=(const Filer&) = delete;

  Error File(std::unique_ptr<Sample>& sample) {
    // A held sample moves into the entry, where its descriptor lives on.
    const Desc& desc = sample->desc();
    if (desc.err()) return desc.err();
    Entry entry;
    if (Error err = Take(sample, entry)) {
      return Error(fmt::format("error collecting metric {}: {}", desc.String(), err.message()));
    }
    const MetricRecord& record = RecordOf(entry);
    size_t index;
    auto it = by_name_.find(desc.fq_name());
    if (it != by_name_.end()) {
      index = it->second;
      const Family& family = families_[index];
      if (family.help != desc.help()) {
        return Error(fmt::format("collected metric {} {} has help {} but should have {}",
                                 family.name, RecordString(record), Quote(desc.help()),
                                 Quote(family.help)));
      }
      auto want = [&](MetricType type, const char* what) {
        if (family.type == type) return Error();
        return Error(fmt::format("collected metric {} {} should be {}", family.name,
                                 RecordString(record), what));
      };
      Error err;
      if (record.counter) {
        err = want(MetricType::kCounter, "a Counter");
      } else if (record.gauge) {
        err = want(MetricType::kGauge, "a Gauge");
      } else if (record.untyped) {
        err = want(MetricType::kUntyped, "Untyped");
      } else {
        err = Error("empty metric collected: " + RecordString(record));
      }
      if (err) return err;
    } else {
      MetricType type;
      if (record.counter) {
        type = MetricType::kCounter;
      } else if (record.gauge) {
        type = MetricType::kGauge;
      } else if (record.untyped) {
        type = MetricType::kUntyped;
      } else {
        return Error("empty metric collected: " + RecordString(record));
      }
      index = families_.size();
      families_.push_back(Family{desc.fq_name(), desc.help(), type, {}});
      by_name_.emplace(desc.fq_name(), index);
    }
    Family& family = families_[index];
    if (Error err = CheckLabels(family.name, record)) return err;

    family.metrics.push_back(std::move(entry));
    if (!seen_.Insert(index, family.metrics.size() - 1)) {
      Error err(fmt::format(
          "collected metric {} {{ {}}} was collected before with the same name and label values",
          Quote(family.name), RecordString(RecordOf(family.metrics.back()))));
      family.metrics.pop_back();
      return err;
    }
    return {};
  }

  // Sorted families without the empty ones (a family whose first sample
  // failed a later test).
  std::vector<Family> Finish() && {
    std::erase_if(families_, [](const Family& f) { return f.metrics.empty(); });
    std::sort(families_.begin(), families_.end(),
              [](const Family& a, const Family& b) { return a.name < b.name; });
    for (Family& f : families_) {
      // No two records have the same labels (repeats were refused): the
      // order is total, the same whichever way the records are held.
      std::sort(f.metrics.begin(), f.metrics.end(), [](const Entry& ea, const Entry& eb) {
        const MetricRecord& a = RecordOf(ea);
        const MetricRecord& b = RecordOf(eb);
        if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
        for (size_t i = 0; i < a.labels.size(); ++i) {
          // std::string compares bytes as unsigned char, so "/Z" < "/a" and
          // UTF-8 sorts by code point.
          int c = a.labels[i].value.compare(b.labels[i].value);
          if (c != 0) return c < 0;
        }
        return false;
      });
    }
    return std::move(families_);
  }

 private:
  static Error CheckLabels(const std::string& name, const MetricRecord& record) {
    const auto& labels = record.labels;
    for (size_t i = 0; i < labels.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (labels[j].name == labels[i].name) {
          return Error(fmt::format(
              "collected metric {} {{ {}}} has two or more labels with the same name: {}",
              Quote(name), RecordString(record), labels[i].name));
        }
      }
      if (!IsValidLabelName(labels[i].name)) {
        return Error(fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                                 Quote(name), RecordString(record), labels[i].name));
      }
      if (!IsValidUtf8(labels[i].value)) {
        return Error(fmt::format(
            "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
            Quote(name), RecordString(record), Quote(labels[i].name), Quote(labels[i].value)));
      }
    }
    return {};
  }

  std::vector<Family> families_;
  std::unordered_map<std::string, size_t> by_name_;
  SeenSet<Family> seen_;  // refers to families_, declared before it
};

bool SameShape(const Desc& a, const Desc& b) {
  return a.help() == b.help() && a.variable_labels() == b.variable_labels();
}

}  // namespace

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Error Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<std::shared_ptr<const Desc>> announced;
  collector->Describe(announced);

  WriterLock lk(mu_);
  if (announced.empty()) {
    // Unchecked: nothing to compare, and registering it again is allowed
    // (its samples then arrive twice and the gather reports them).
    collectors_.push_back(std::move(collector));
    return {};
  }
  for (const auto& d : announced) {
    if (d->err()) return d->err();
  }
  for (size_t i = 0; i < announced.size(); ++i) {
    const Desc& d = *announced[i];
    for (const auto& old : descs_) {
      if (old->fq_name() != d.fq_name()) continue;
      if (!SameShape(*old, d)) {
        return Error(fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            d.String()));
      }
      return Error(fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values",
          d.String()));
    }
    for (size_t j = 0; j < i; ++j) {
      if (announced[j]->fq_name() == d.fq_name() && !SameShape(*announced[j], d)) {
        return Error(fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            d.String()));
      }
    }
  }
  descs_.insert(descs_.end(), announced.begin(), announced.end());
  collectors_.push_back(std::move(collector));
  return {};
}

void ScrapeContext::SetUnavailable(std::string reason) {
  MutexLock lk(mu_);
  if (!unavailable_) unavailable_ = std::move(reason);
}

std::optional<std::string> ScrapeContext::Unavailable() const {
  MutexLock lk(mu_);
  return unavailable_;
}

void ScrapeContext::Keep(const void* key, std::shared_ptr<const void> value) {
  MutexLock lock(mu_);
  kept_.emplace_back(key, std::move(value));
}

void ScrapeContext::ShareAnswer(std::shared_ptr<const void> answer) {
  MutexLock lock(mu_);
  shared_answer_ = std::move(answer);
}

std::shared_ptr<const void> ScrapeContext::SharedAnswer() const {
  MutexLock lock(mu_);
  return shared_answer_;
}

std::shared_ptr<const void> ScrapeContext::Kept(const void* key) const {
  MutexLock lock(mu_);
  for (const auto& [k, v] : kept_) {
    if (k == key) return v;
  }
  return nullptr;
}

std::optional<ScrapeContext::Clock::time_point> ScrapeDeadline(
    const http::Header& header, ScrapeContext::Clock::time_point received) {
  std::string text = header.Get("X-Prometheus-Scrape-Timeout-Seconds");
  double seconds = 0;
  // A year bounds the conversion below; no scraper waits that long.
  if (ParseNumber(text, &seconds) != ParseStatus::kOk || !(seconds > 0) ||
      seconds > 365 * 24 * 3600.0) {
    return std::nullopt;
  }
  return received + std::chrono::duration_cast<ScrapeContext::Clock::duration>(
                        std::chrono::duration<double>(seconds));
}

std::vector<std::shared_ptr<Collector>> Registry::Collectors() const {
  ReaderLock lk(mu_);
  return collectors_;
}

namespace {

template <class Result>
Result GatherFrom(std::vector<std::shared_ptr<Collector>> collectors, ScrapeContext* scrape) {
  Result result;
  Filer<typename decltype(result.families)::value_type> filer;
  {
    GatherQueue queue(std::move(collectors), scrape);
    std::vector<std::unique_ptr<Sample>> batch;
    while (queue.Take(batch)) {
      for (auto& sample : batch) {
        if (Error err = filer.File(sample)) result.errors.push_back(std::move(err));
      }
      batch.clear();
    }
    for (std::string& f : queue.TakeFailures()) {
      result.errors.push_back(Error("error collecting metrics: " + f));
    }
  }
  result.families = std::move(filer).Finish();
  return result;
}

}  // namespace

GatherResult Registry::Gather(ScrapeContext* scrape) const {
  return GatherFrom<GatherResult>(Collectors(), scrape);
}

HeldGatherResult Registry::GatherHeld(ScrapeContext* scrape) const {
  return GatherFrom<HeldGatherResult>(Collectors(), scrape);
}

std::string JoinErrors(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors[0].message();
  std::string out = fmt::format("{} error(s) occurred:", errors.size());
  for (const Error& e : errors) {
    out += "\n* ";
    out += e.message();
  }
  return out;
}

}  // namespace spacetally::prom
