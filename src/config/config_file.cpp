#include "config/config_file.h"

#include <sys/stat.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/checks.h"
#include "yaml/yaml.h"

namespace spacetally::config {
namespace {

using yaml::Resolve;
using yaml::Scalar;

// Collects every type error of one decoding; any error rejects the whole
// document.
class Decoder final {
 public:
  void String(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      out = n.Scalar();  // any scalar is text as written: "port: 80" read as a text is "80"
    } else {
      Fail(n, "string");
    }
  }

  void Bool(const YAML::Node& n, bool& out) {
    if (!n.IsScalar() && !n.IsNull()) return Fail(n, "bool");
    Scalar s = Resolve(n);
    if (s.kind == Scalar::Kind::kNull) {
      out = false;
    } else if (s.kind == Scalar::Kind::kBool) {
      out = s.b;
    } else {
      Fail(n, "bool");
    }
  }

  // `duration`: a text in duration syntax is also taken.
  void Int(const YAML::Node& n, int64_t& out, bool duration) {
    const char* type = duration ? "duration" : "int64";
    if (!n.IsScalar() && !n.IsNull()) return Fail(n, type);
    Scalar s = Resolve(n);
    switch (s.kind) {
      case Scalar::Kind::kNull:
        out = 0;
        return;
      case Scalar::Kind::kInt:
        out = s.i;
        return;
      case Scalar::Kind::kFloat:
        // A fraction is cut toward zero; what int64 cannot hold is refused.
        if (s.f >= -9223372036854775808.0 && s.f < 9223372036854775808.0) {
          out = static_cast<int64_t>(std::trunc(s.f));
          return;
        }
        break;
      case Scalar::Kind::kText:
        if (duration) {
          Result<int64_t> d = ParseDuration(n.Scalar());
          if (d.ok()) {
            out = *d;
            return;
          }
        }
        break;
      case Scalar::Kind::kBool:
      case Scalar::Kind::kBigInt:
        break;
    }
    Fail(n, type);
  }

  void StringList(const YAML::Node& n, std::vector<std::string>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(n, "[]string");
    std::vector<std::string> items;
    for (const auto& item : n) {
      items.emplace_back();
      String(item, items.back());
    }
    out = std::move(items);
  }

  // A nested record: null empties it, a mapping is decoded key by key.
  // `type` names the record in messages ("into exporter.Config"); those
  // names are part of what operators read, so they stay as they are
  // whichever module holds the record.
  void Record(const YAML::Node& n, std::string_view type, const std::function<void()>& on_null,
              const std::function<void(const YAML::Node&, const YAML::Node&)>& field) {
    if (n.IsNull()) return on_null();
    if (!n.IsMap()) return Fail(n, type);
    // In file order, so a repeated key ends with its last value.
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      field(kv.first, kv.second);
    }
  }

  // The value of a row's type (config.h) into its field. Text is any scalar
  // as written; Duration also takes a text in duration syntax.
  void Read(keytype::Text, const YAML::Node& n, std::string& out) { String(n, out); }
  void Read(keytype::Int, const YAML::Node& n, int64_t& out) { Int(n, out, false); }
  void Read(keytype::Duration, const YAML::Node& n, int64_t& out) { Int(n, out, true); }
  // A bare number would be nanoseconds, which nobody writing "10" means: only
  // 0 (off) may go without a unit.
  void Read(keytype::UnitDuration, const YAML::Node& n, int64_t& out) {
    if (n.IsScalar()) {
      const Scalar s = Resolve(n);
      if ((s.kind == Scalar::Kind::kInt && s.i != 0) ||
          (s.kind == Scalar::Kind::kFloat && s.f != 0)) {
        return Refuse(n, key_path_ + " " + Shorten(n.Scalar()) +
                             " has no unit: write it as a duration (\"10s\", \"1m30s\")");
      }
    }
    Int(n, out, true);
  }
  void Read(keytype::Bool, const YAML::Node& n, bool& out) { Bool(n, out); }
  void Read(keytype::TextList, const YAML::Node& n, std::vector<std::string>& out) {
    StringList(n, out);
  }
  void Read(keytype::DeeperRules, const YAML::Node& n, std::vector<DeeperRule>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(n, "[]exporter.DeeperRule");
    std::vector<DeeperRule> rules;
    for (const auto& item : n) {
      DeeperRule& rule = rules.emplace_back();
      if (item.Mark().line >= 0) rule.line = item.Mark().line + 1;
      Record(
          item, "exporter.DeeperRule", [&] { rule = DeeperRule{}; },
          [&](const YAML::Node& key, const YAML::Node& v) {
            if (key.Scalar() == "path") {
              String(v, rule.path);
            } else if (key.Scalar() == "depth") {
              Int(v, rule.depth, false);
            } else {
              // As in the section itself: most likely a misspelt "depth".
              WarnUnknown(key_path_, key);
            }
          });
    }
    out = std::move(rules);
  }

  // The path of the key whose value is read next ("scan.deeper"), for
  // what its value's own keys report.
  void SetKeyPath(std::string path) { key_path_ = std::move(path); }

  // "unknown key <at>.<key>, line N", as a warning: the file still applies.
  void WarnUnknown(std::string_view at, const YAML::Node& key) {
    std::string warning = "unknown key " + std::string(at) + "." + key.Scalar();
    if (key.Mark().line >= 0) warning += ", line " + std::to_string(key.Mark().line + 1);
    warnings_.push_back(std::move(warning));
  }

  // The warnings noted since the last call, in the order of the file.
  std::vector<std::string> TakeWarnings() { return std::exchange(warnings_, {}); }

  size_t error_count() const { return errors_.size(); }

  Error Finish() const {
    if (errors_.empty()) return {};
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) msg += " " + e + ";";
    msg.pop_back();
    return Error(std::move(msg));
  }

  // A value of the wrong type: "line N: cannot unmarshal <tag> [value] into
  // <type>".
  void Fail(const YAML::Node& n, std::string_view type) {
    std::string tag;
    std::string value;
    if (n.IsMap()) {
      tag = "!!map";
    } else if (n.IsSequence()) {
      tag = "!!seq";
    } else {
      switch (Resolve(n).kind) {
        case Scalar::Kind::kNull:
          tag = "!!null";
          break;
        case Scalar::Kind::kBool:
          tag = "!!bool";
          break;
        case Scalar::Kind::kInt:
        case Scalar::Kind::kBigInt:
          tag = "!!int";
          break;
        case Scalar::Kind::kFloat:
          tag = "!!float";
          break;
        case Scalar::Kind::kText:
          tag = "!!str";
          break;
      }
      if (!n.IsNull()) value = Shorten(n.Scalar());
    }
    Refuse(n, "cannot unmarshal " + tag + (value.empty() ? "" : " " + value) + " into " +
                  std::string(type));
  }

  // Any other reason to reject the document, with the node's line.
  void Refuse(const YAML::Node& n, const std::string& reason) {
    std::string e;
    if (n.Mark().line >= 0) e = "line " + std::to_string(n.Mark().line + 1) + ": ";
    errors_.push_back(e + reason);
  }

 private:
  // A value as the message shows it: at most ten bytes, quoted with escapes
  // when it holds anything a log line should not carry raw.
  static std::string Shorten(std::string_view v) {
    std::string s(v);
    if (s.size() > 10) {
      size_t cut = 7;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      s = s.substr(0, cut) + "...";
    }
    bool plain = IsValidUtf8(s);
    for (char c : s)
      plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '`';
    return plain ? "`" + s + "`" : Quote(s);
  }

  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
  std::string key_path_;
};

// YAML 1.1 merge keys. yaml-cpp builds the document as written and leaves
// "<<" an ordinary key, so merges are applied here, once, on the whole node
// tree before any record is decoded: every record at every level gets them.
//
// The tree is a graph: an alias is the very node its anchor names, and an
// alias inside its own anchor makes a cycle. Every walk below is iterative
// and visits a node once, a mapping is merged once however often it is
// aliased, and a mapping that merges (through any chain) into itself is
// refused. Merging copies references to nodes, never the nodes themselves,
// but a chain of mappings each merging several others still multiplies the
// pairs to look at, so that work is bounded and a document that needs more
// is refused as a whole.
class MergeResolver final {
 public:
  explicit MergeResolver(Decoder& d) : d_(d) {}

  // Type errors go to the decoder like any other; the returned error is the
  // refusal of a document that aliases too much to merge.
  [[nodiscard]] Error Apply(const YAML::Node& root) {
    for (const YAML::Node& map : Mappings(root)) {
      if (state_.contains(Id(map))) continue;
      std::vector<Frame> stack;
      stack.push_back(Open(map));
      while (!stack.empty()) {
        if (stack.back().next < stack.back().sources.size()) {
          Frame& top = stack.back();
          YAML::Node source = top.sources[top.next++];
          auto it = state_.find(Id(source));
          if (it == state_.end()) {
            stack.push_back(Open(source));  // merged in only once it is merged itself
          } else if (it->second == State::kOpen) {
            d_.Refuse(source, "mapping merges into itself");
            top.ok = false;
          }
          continue;
        }
        if (stack.back().ok) {
          if (Error err = Merge(stack.back())) return err;
        }
        state_[Id(stack.back().map)] = State::kDone;
        stack.pop_back();
      }
    }
    return {};
  }

 private:
  // Far above any configuration file; a few megabytes of references at most.
  static constexpr size_t kMaxMergedPairs = 1 << 16;

  enum class State { kOpen, kDone };

  struct Frame {
    YAML::Node map;
    std::vector<YAML::Node> sources;  // the mappings to merge, earlier first
    size_t next = 0;                  // the next source to resolve
    bool ok = true;                   // false: a merge value was refused
  };

  // The identity of a node's content, which aliases share. yaml-cpp offers
  // no handle to hash, but the tag lives inside that content and does not
  // move while mappings are edited.
  static const void* Id(const YAML::Node& n) { return &n.Tag(); }

  // A plain "<<" (a quoted one is an ordinary key) or one tagged !!merge.
  static bool IsMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
  }

  // Every mapping reachable from the root, keys included, each once.
  static std::vector<YAML::Node> Mappings(const YAML::Node& root) {
    std::vector<YAML::Node> maps;
    std::unordered_set<const void*> seen{Id(root)};
    std::vector<YAML::Node> todo{root};
    auto visit = [&](const YAML::Node& n) {
      if (seen.insert(Id(n)).second) todo.push_back(n);
    };
    while (!todo.empty()) {
      YAML::Node n = std::move(todo.back());
      todo.pop_back();
      if (n.IsMap()) {
        for (const auto& kv : n) {
          visit(kv.first);
          visit(kv.second);
        }
        maps.push_back(std::move(n));
      } else if (n.IsSequence()) {
        for (const auto& e : n) visit(e);
      }
    }
    return maps;
  }

  // Starts resolving `map`: finds what its merge keys name.
  Frame Open(const YAML::Node& map) {
    state_[Id(map)] = State::kOpen;
    Frame f{map, {}, 0, true};
    for (const auto& kv : map) {
      if (!IsMergeKey(kv.first)) continue;
      const YAML::Node& value = kv.second;
      if (value.IsMap()) {
        f.sources.push_back(value);
      } else if (value.IsSequence()) {
        for (const auto& e : value) {
          if (e.IsMap()) {
            f.sources.push_back(e);
          } else {
            d_.Fail(e, "mapping");
            f.ok = false;
          }
        }
      } else {
        d_.Fail(value, "mapping or sequence of mappings");
        f.ok = false;
      }
    }
    return f;
  }

  // Keys as the decoder tells them apart: a scalar by its text, anything
  // else (ignored by every record) by identity.
  struct KeySet {
    std::unordered_set<std::string> texts;
    std::unordered_set<const void*> nodes;
    bool contains(const YAML::Node& key) const {
      return key.IsScalar() ? texts.contains(key.Scalar()) : nodes.contains(Id(key));
    }
    void insert(const YAML::Node& key) {
      if (key.IsScalar()) {
        texts.insert(key.Scalar());
      } else {
        nodes.insert(Id(key));
      }
    }
  };

  // Replaces the merge keys of a mapping by the pairs of its sources, whose
  // own merges are already applied. A key written in the mapping wins over a
  // merged one, and an earlier source over a later one; a key repeated inside
  // one source keeps every occurrence, so the last still wins as it would
  // there.
  Error Merge(Frame& f) {
    if (f.sources.empty()) return {};
    KeySet taken;
    std::vector<YAML::Node> merge_keys;
    for (const auto& kv : f.map) {
      if (IsMergeKey(kv.first)) {
        merge_keys.push_back(kv.first);
      } else {
        taken.insert(kv.first);
      }
    }
    std::vector<std::pair<YAML::Node, YAML::Node>> merged;
    std::unordered_set<const void*> done;
    for (const YAML::Node& source : f.sources) {
      if (!done.insert(Id(source)).second) continue;  // a repeat adds nothing
      const size_t first = merged.size();
      for (const auto& kv : source) {
        if (++pairs_ > kMaxMergedPairs) return Error("yaml: document contains excessive aliasing");
        // A merge key is left only by a refused merge, which fails the document.
        if (IsMergeKey(kv.first) || taken.contains(kv.first)) continue;
        merged.emplace_back(kv.first, kv.second);
      }
      for (size_t i = first; i < merged.size(); ++i) taken.insert(merged[i].first);
    }
    for (const YAML::Node& key : merge_keys) {
      while (f.map.remove(key)) {
      }
    }
    for (const auto& [key, value] : merged) f.map.force_insert(key, value);
    return {};
  }

  Decoder& d_;
  std::unordered_map<const void*, State> state_;
  size_t pairs_ = 0;  // pairs looked at while merging, over the whole document
};

// A mapping of the file that holds keys: the top level, or a section under
// a top-level key. `type` names it in messages ("into logger.Config"); those
// names are part of what operators read, so they stay as they are whichever
// module holds the record.
struct Section {
  std::string_view name;  // empty for the top level
  std::string_view type;
  bool null_empties;  // a null section empties every key; otherwise each keeps its default
  bool warn_unknown;  // an unknown key in it is reported as a warning
};

constexpr Section kTopLevel{"", "", false, false};
constexpr Section kLogSection{"log", "logger.Config", true, false};
constexpr Section kScanSection{"scan", "exporter.ScanConfig", false, true};

// One row of config.h, for the record R it fills.
template <typename R>
struct Key {
  const Section* section;
  std::string_view name;
  void (*read)(Decoder& d, const YAML::Node& value, R& record);
  void (*reset)(R& record, bool empty);  // to the empty value, or to the default
  Error (*check)(std::string_view path, R& record);

  std::string path() const {
    if (section->name.empty()) return std::string(name);
    return std::string(section->name) + "." + std::string(name);
  }
};

// The field at the end of a chain of members (&Config::scan,
// &ScanConfig::cache_for).
template <auto... Members>
struct Field {
  template <typename R>
  static auto& Of(R& record) {
    return (record.*....*Members);
  }
};

template <typename R, typename Type, typename Check, auto... Members>
Key<R> MakeKey(const Section& section, std::string_view name) {
  using F = Field<Members...>;
  return Key<R>{
      &section,
      name,
      [](Decoder& d, const YAML::Node& value, R& record) { d.Read(Type{}, value, F::Of(record)); },
      [](R& record, bool empty) {
        static const R kDefaults{};
        F::Of(record) = empty ? typename Type::Value{} : F::Of(kDefaults);
      },
      [](std::string_view path, R& record) { return Check{}(path, F::Of(record)); },
  };
}

// clang-format off
#define SPACETALLY_LOG_KEY(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
  MakeKey<Config, keytype::TYPE, CHECK, &Config::logging, &LogConfig::FIELD>(kLogSection, KEY),
#define SPACETALLY_SERVICE_KEY(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
  MakeKey<Config, keytype::TYPE, CHECK, &Config::FIELD>(kTopLevel, KEY),
#define SPACETALLY_SCAN_KEY(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
  MakeKey<Config, keytype::TYPE, CHECK, &Config::scan, &ScanConfig::FIELD>(kScanSection, KEY),
#define SPACETALLY_SETTINGS_KEY(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
  MakeKey<Settings, keytype::TYPE, CHECK, &Settings::FIELD>(kTopLevel, KEY),
// clang-format on

const std::vector<Key<Config>>& ConfigKeys() {
  static const auto* keys = new std::vector<Key<Config>>{
      SPACETALLY_LOG_KEYS(SPACETALLY_LOG_KEY) SPACETALLY_SERVICE_KEYS(SPACETALLY_SERVICE_KEY)
          SPACETALLY_SCAN_KEYS(SPACETALLY_SCAN_KEY)};
  return *keys;
}

const std::vector<Key<Settings>>& SettingsKeys() {
  static const auto* keys =
      new std::vector<Key<Settings>>{SPACETALLY_SETTINGS_KEYS(SPACETALLY_SETTINGS_KEY)};
  return *keys;
}

#undef SPACETALLY_LOG_KEY
#undef SPACETALLY_SERVICE_KEY
#undef SPACETALLY_SCAN_KEY
#undef SPACETALLY_SETTINGS_KEY

// What a decoding produced beside its error.
template <typename R>
struct Outcome {
  R decoded;  // the copy decoded over, whether or not every key decoded
  std::vector<std::string> warnings;
  std::vector<std::string> refused;  // paths of keys whose value was refused
};

// Decodes one key's value and notes its path when it is refused.
template <typename R>
void ReadKey(Decoder& d, const Key<R>& key, const YAML::Node& value, Outcome<R>& out) {
  const size_t errors = d.error_count();
  d.SetKeyPath(key.path());
  key.read(d, value, out.decoded);
  if (d.error_count() != errors) out.refused.push_back(key.path());
  for (std::string& w : d.TakeWarnings()) out.warnings.push_back(std::move(w));
}

template <typename R>
void DecodeSection(Decoder& d, const Section& section, const YAML::Node& n,
                   const std::vector<Key<R>>& keys, Outcome<R>& out) {
  const size_t errors = d.error_count();
  d.Record(
      n, section.type,
      [&] {
        for (const Key<R>& key : keys) {
          if (key.section == &section) key.reset(out.decoded, section.null_empties);
        }
      },
      [&](const YAML::Node& name, const YAML::Node& value) {
        bool known = false;
        for (const Key<R>& key : keys) {
          if (key.section != &section || key.name != name.Scalar()) continue;
          ReadKey(d, key, value, out);
          known = true;
        }
        if (!known && section.warn_unknown) {
          d.WarnUnknown(section.name, name);
          for (std::string& w : d.TakeWarnings()) out.warnings.push_back(std::move(w));
        }
      });
  if (d.error_count() != errors && !n.IsMap()) out.refused.emplace_back(section.name);
}

// The top level of a record: its own keys and its sections. Other keys are
// ignored.
template <typename R>
void DecodeRecord(Decoder& d, const YAML::Node& root, std::string_view type,
                  const std::vector<Key<R>>& keys, Outcome<R>& out) {
  d.Record(
      root, type, [] {},
      [&](const YAML::Node& name, const YAML::Node& value) {
        const Section* section = nullptr;
        for (const Key<R>& key : keys) {
          if (key.section == &kTopLevel) {
            if (key.name == name.Scalar()) ReadKey(d, key, value, out);
          } else if (key.section->name == name.Scalar()) {
            section = key.section;
          }
        }
        if (section != nullptr) DecodeSection(d, *section, value, keys, out);
      });
}

// Records the top-level keys with a scalar value that the parser meets
// before the first document ends or fails: what a document that does not
// parse as a whole still says plainly.
class TopLevelProbe final : public YAML::EventHandler {
 public:
  std::vector<std::pair<std::string, std::string>> found;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Item(nullptr); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Item(nullptr); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    Item(&value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Item(nullptr);
    levels_.push_back({false, false});
  }
  void OnSequenceEnd() override { levels_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Item(nullptr);
    levels_.push_back({true, true});
  }
  void OnMapEnd() override { levels_.pop_back(); }

 private:
  struct Level {
    bool map;
    bool at_key;  // the next item of a mapping is a key
  };

  // An item at the current level; `scalar` is null for anything else.
  void Item(const std::string* scalar) {
    if (levels_.empty() || !levels_.back().map) return;
    Level& level = levels_.back();
    if (levels_.size() == 1) {
      if (level.at_key) {
        key_ = scalar != nullptr ? std::optional<std::string>(*scalar) : std::nullopt;
      } else if (key_ && scalar != nullptr) {
        found.emplace_back(*key_, *scalar);
      }
    }
    level.at_key = !level.at_key;
  }

  std::vector<Level> levels_;
  std::optional<std::string> key_;
};

// After a syntax error: the top-level keys of `text` read before it.
template <typename R>
void DecodeBeforeError(std::string_view text, const std::vector<Key<R>>& keys, Outcome<R>& out) {
  TopLevelProbe probe;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(probe);
  } catch (const YAML::Exception&) {
    // Expected: the document fails where the whole decoding failed.
  }
  Decoder d;
  for (const auto& [name, value] : probe.found) {
    for (const Key<R>& key : keys) {
      if (key.section == &kTopLevel && key.name == name) ReadKey(d, key, YAML::Node(value), out);
    }
  }
}

// Accepts every event; only tells whether a document is there at all.
class DocumentProbe final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Parses the first document and decodes it over a copy of `target`, stored
// only when nothing failed. No exception leaves this function.
template <typename R>
Error Decode(std::string_view text, R& target, bool require_document, std::string_view type,
             const std::vector<Key<R>>& keys, Outcome<R>& out) {
  out.decoded = target;
  try {
    if (require_document) {
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      DocumentProbe probe;
      if (!parser.HandleNextDocument(probe)) return Error("EOF");
    }
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return {};
    Decoder d;
    if (Error err = MergeResolver(d).Apply(root)) return err;
    DecodeRecord(d, root, type, keys, out);
    if (Error err = d.Finish()) return err;
    target = out.decoded;
    return {};
  } catch (const YAML::Exception& e) {
    DecodeBeforeError(text, keys, out);
    return yaml::ParserError(e);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace

Error Validate(Config& config) {
  for (const Key<Config>& key : ConfigKeys()) {
    if (Error err = key.check(key.path(), config)) return err;
  }
  return {};
}

Error ValidateScanConfig(ScanConfig& scan) {
  Config config;
  config.scan = std::move(scan);
  Error err;
  for (const Key<Config>& key : ConfigKeys()) {
    if (key.section == &kScanSection && !err) err = key.check(key.path(), config);
  }
  scan = std::move(config.scan);
  return err;
}

std::vector<std::string> SchemaKeys() {
  std::vector<std::string> paths;
  for (const Key<Config>& key : ConfigKeys()) paths.push_back(key.path());
  for (const Key<Settings>& key : SettingsKeys()) paths.push_back(key.path());
  return paths;
}

Error DecodeConfig(std::string_view text, Config& target, Findings* findings) {
  Outcome<Config> out;
  Error err = Decode(text, target, false, "exporter.Config", ConfigKeys(), out);
  if (findings != nullptr) {
    findings->warnings = std::move(out.warnings);
    findings->decoded = std::move(out.decoded);
    findings->refused = std::move(out.refused);
  }
  return err;
}

bool AsksForWebConfig(const Findings& findings) {
  return !findings.decoded.web_config_file.empty() ||
         std::ranges::find(findings.refused, "web_config_file") != findings.refused.end();
}

Error DecodeSettings(std::string_view text, Settings& target) {
  Outcome<Settings> out;
  return Decode(text, target, false, "config.Settings", SettingsKeys(), out);
}

Error DecodeSettingsDocument(std::string_view text, Settings& target) {
  Outcome<Settings> out;
  return Decode(text, target, true, "config.Settings", SettingsKeys(), out);
}

}  // namespace spacetally::config
