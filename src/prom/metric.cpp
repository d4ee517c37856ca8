/*
 * Validates metric and label names, builds descriptors, and pairs them with label values to make
 * samples holding a finished record. NewDesc does not fail on a bad name or a repeated label: it
 * stores the error in the descriptor, and NewConstSample returns that error when a sample is asked
 * for. Label values are matched to the descriptor's names by position and only then sorted, so
 * callers must pass them in the order in which the descriptor lists its labels.
 */
#include "prom/metric.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "prom/text.h"

namespace spacetally::prom {
namespace {

// Leaves digits out; both name checks admit them separately, from the second character on.
bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_'; }

// A sample whose record is built once, when the sample is made; Write only
// copies it and Consume hands it over.
class ConstSample final : public Sample {
 public:
  ConstSample(std::shared_ptr<const Desc> desc, MetricRecord record)
      : desc_(std::move(desc)), record_(std::move(record)) {}
  const Desc& desc() const override { return *desc_; }
  Error Write(MetricRecord* out) const override {
    *out = record_;
    return {};
  }
  // Moves the record out instead of copying its labels, so this must be the last use of the
  // sample's record: Write and Record read the same field.
  Error Consume(MetricRecord* out) override {
    *out = std::move(record_);
    return {};
  }
  // The pointer leads into this sample and is good only while the sample lives and has not been
  // consumed.
  const MetricRecord* Record() const override { return &record_; }

 private:
  // Shared ownership keeps the reference returned by desc() valid for the sample's whole life.
  std::shared_ptr<const Desc> desc_;
  MetricRecord record_;
};

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // "a:b1" passes, while "1ab" fails at i = 0.
    if (!(IsNameStart(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // "_a" is accepted but "__a" is not; unlike in metric names, a colon is refused too.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsNameStart(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
           Error err)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      err_(std::move(err)) {}

std::string Desc::String() const {
  // Doubled braces print as single ones, so constLabels always shows as {}.
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     Quote(fq_name_), Quote(help_), fmt::join(variable_labels_, ","));
}

std::shared_ptr<const Desc> NewDesc(std::string fq_name, std::string help,
                                    std::vector<std::string> variable_labels) {
  Error err;
  if (!IsValidMetricName(fq_name)) {
    err = Error(Quote(fq_name) + " is not a valid metric name");
  } else {
    for (const std::string& label : variable_labels) {
      if (!IsValidLabelName(label)) {
        err = Error(fmt::format("{} is not a valid label name for metric {}", Quote(label),
                                Quote(fq_name)));
        break;
      }
    }
    if (!err) {
      // Sorting brings equal names together: b, a, b becomes a, b, b. It works on a copy because
      // the original order decides which value belongs to which name.
      std::vector<std::string> sorted = variable_labels;
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        err = Error("duplicate label names in constant and variable labels for metric " +
                    Quote(fq_name));
      }
    }
  }
  // The strings are moved only here, after the error texts that quote them have been built.
  return std::make_shared<const Desc>(std::move(fq_name), std::move(help),
                                      std::move(variable_labels), std::move(err));
}

std::string RecordString(const MetricRecord& record) {
  std::string out;
  for (const LabelPair& l : record.labels) {
    if (!out.empty()) out += ' ';
    out += fmt::format("label:{{name:{} value:{}}}", Quote(l.name), Quote(l.value));
  }
  auto value = [&out](const char* kind, const std::optional<double>& v) {
    if (!v) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:{{value:{}}}", kind, FormatFloat(*v));
  };
  value("gauge", record.gauge);
  value("counter", record.counter);
  value("untyped", record.untyped);
  return out;
}

Result<std::unique_ptr<Sample>> NewConstSample(std::shared_ptr<const Desc> desc, ValueType type,
                                               double value,
                                               std::vector<std::string> label_values) {
  if (desc->err()) return desc->err();
  const std::vector<std::string>& names = desc->variable_labels();
  // The loop below indexes label_values by the position of each name, so the counts must agree
  // first.
  if (label_values.size() != names.size()) {
    std::vector<std::string> quoted;
    for (const std::string& v : label_values) quoted.push_back(Quote(v));
    return Error(fmt::format(
        "inconsistent label cardinality: expected {} label values but got {} in []string{{{}}}",
        names.size(), label_values.size(), fmt::join(quoted, ", ")));
  }
  for (const std::string& v : label_values) {
    if (!IsValidUtf8(v)) return Error("label value " + Quote(v) + " is not valid UTF-8");
  }
  MetricRecord record;
  record.labels.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    record.labels.push_back(LabelPair{names[i], std::move(label_values[i])});
  }
  // Sorted by name so that sample order and duplicate detection do not
  // depend on the order a descriptor happened to list its labels in.
  if (record.labels.size() > 1) {
    // Whole pairs move, so names b, a with values 1, 2 become a=2, b=1.
    std::sort(record.labels.begin(), record.labels.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  }
  switch (type) {
    case ValueType::kCounter:
      record.counter = value;
      break;
    case ValueType::kGauge:
      record.gauge = value;
      break;
    case ValueType::kUntyped:
      record.untyped = value;
      break;
  }
  return std::unique_ptr<Sample>(std::make_unique<ConstSample>(std::move(desc), std::move(record)));
}

}  // namespace spacetally::prom
