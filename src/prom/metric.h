// The data model of the metrics layer: descriptors, data-model records and
// the samples collectors hand to a gather.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spacetally::prom {

// True for a classic Prometheus metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);
// True for a classic label name ([a-zA-Z_][a-zA-Z0-9_]*) that does not begin
// with "__", which is reserved for Prometheus itself.
bool IsValidLabelName(std::string_view name);

// Describes one metric family: its fully qualified name, help text and the
// names of its variable labels. A descriptor built from bad input carries
// its error instead of failing at once, so a collector can still be
// registered and the error reaches the registration or gather that meets it.
// Immutable; safe to share between threads.
class Desc final {
 public:
  // Use NewDesc.
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels, Error err);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Why the descriptor is unusable; empty when it is sound.
  const Error& err() const { return err_; }
  // Desc{fqName: "x", help: "y", constLabels: {}, variableLabels: {a,b}}
  std::string String() const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  Error err_;
};

// A descriptor; an invalid metric name, an invalid or repeated label name
// leaves the error in err().
std::shared_ptr<const Desc> NewDesc(std::string fq_name, std::string help,
                                    std::vector<std::string> variable_labels);

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// One sample as the data model records it. Exactly one value field is set
// for a sound sample; labels are sorted by name.
struct MetricRecord {
  std::vector<LabelPair> labels;
  std::optional<double> gauge;
  std::optional<double> counter;
  std::optional<double> untyped;
};

// "label:{name:"a" value:"b"} gauge:{value:1}", the record's text form in
// gather errors.
std::string RecordString(const MetricRecord& record);

enum class ValueType { kCounter, kGauge, kUntyped };

// One sample handed from a collector to a gather. Implementations are
// immutable once built (until consumed) and may be read from any thread.
class Sample {
 public:
  virtual ~Sample() = default;
  virtual const Desc& desc() const = 0;
  // Fills the record; an error makes the gather report the sample.
  [[nodiscard]] virtual Error Write(MetricRecord* out) const = 0;
  // Write as the sample's last use: may move its content out instead of
  // copying it, leaving the sample spent. A gather files each sample so.
  [[nodiscard]] virtual Error Consume(MetricRecord* out) { return Write(out); }
  // The record itself, when the sample holds it built (and, until consumed,
  // unchanged) and Write would copy exactly it without error: a gather that
  // keeps the sample may read the record where it lies instead of copying
  // it. Null otherwise.
  virtual const MetricRecord* Record() const { return nullptr; }
};

// A sample with a fixed value and one value per variable label of the
// descriptor, in the descriptor's label order. Refuses a descriptor that
// carries an error, a wrong number of label values, and a label value that
// is not valid UTF-8 ("label value %q is not valid UTF-8").
[[nodiscard]] Result<std::unique_ptr<Sample>> NewConstSample(std::shared_ptr<const Desc> desc,
                                                             ValueType type, double value,
                                                             std::vector<std::string> label_values);

}  // namespace spacetally::prom
