#include "config/config_file.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/duration.h"
#include "base/path.h"
#include "base/strings.h"

namespace spacetally::config {
namespace {

// What a scalar resolves to under the YAML 1.1 rules for plain scalars.
struct Scalar {
  enum class Kind { kNull, kBool, kInt, kBigInt, kFloat, kText } kind = Kind::kText;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Go-style integer literal after "_" removal: sign, then 0x / 0o / 0b / 0
// prefixes or decimal.
bool ParseYamlInt(std::string plain, int64_t* out, bool* big) {
  std::erase(plain, '_');
  std::string_view s = plain;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  uint64_t u = 0;
  switch (ParseNumber(s, &u, base)) {
    case ParseStatus::kOk:
      break;
    case ParseStatus::kOutOfRange:
      *big = true;
      return true;
    case ParseStatus::kInvalid:
      return false;
  }
  constexpr uint64_t kMin = uint64_t{1} << 63;
  if (neg ? u > kMin : u > kMin - 1) {
    *big = true;
    return true;
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan forms.
bool ParseYamlFloat(std::string plain, double* out) {
  std::erase(plain, '_');
  std::string_view s = plain;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (OneOf(s, {".inf", ".Inf", ".INF"})) {
    *out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (OneOf(plain, {".nan", ".NaN", ".NAN"})) {
    *out = NAN;
    return true;
  }
  size_t i = 0, digits = 0;
  auto digit = [&](size_t k) { return k < s.size() && IsDigit(s[k]); };
  while (digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (digit(i)) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i != s.size()) return false;
  double v = 0;
  switch (ParseNumber(s, &v)) {
    case ParseStatus::kOk:
      break;
    case ParseStatus::kOutOfRange:
      // strtod's rule: too large is infinite, too small is zero; the
      // exponent's sign tells which well enough for a configuration value.
      v = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos
              ? 0
              : INFINITY;
      break;
    case ParseStatus::kInvalid:
      return false;
  }
  *out = neg ? -v : v;
  return true;
}

Scalar Resolve(const YAML::Node& node) {
  Scalar r;
  if (node.IsNull()) {
    r.kind = Scalar::Kind::kNull;
    return r;
  }
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // Quoted scalars ("!") and explicit strings are text whatever they hold.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return r;
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) {
    r.kind = Scalar::Kind::kNull;
  } else if (OneOf(text,
                   {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    r.kind = Scalar::Kind::kBool, r.b = true;
  } else if (OneOf(text,
                   {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    r.kind = Scalar::Kind::kBool, r.b = false;
  } else {
    bool big = false;
    if (ParseYamlInt(text, &r.i, &big)) {
      r.kind = big ? Scalar::Kind::kBigInt : Scalar::Kind::kInt;
    } else if (ParseYamlFloat(text, &r.f)) {
      r.kind = Scalar::Kind::kFloat;
    }
  }
  return r;
}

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
              const std::function<void(const std::string&, const YAML::Node&)>& field) {
    if (n.IsNull()) return on_null();
    if (!n.IsMap()) return Fail(n, type);
    // In file order, so a repeated key ends with its last value.
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      field(kv.first.Scalar(), kv.second);
    }
  }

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

void DecodeLogging(Decoder& d, const YAML::Node& n, LogConfig& log) {
  d.Record(
      n, "logger.Config",
      [&] {
        log = LogConfig{"", "", "", 0};
      },
      [&](const std::string& key, const YAML::Node& v) {
        if (key == "level") d.String(v, log.level);
        if (key == "log_path") d.String(v, log.log_path);
        if (key == "max_size") d.String(v, log.max_size);
        if (key == "max_age") d.Int(v, log.max_age, true);
      });
}

void DecodeScan(Decoder& d, const YAML::Node& n, ScanConfig& scan) {
  d.Record(
      n, "exporter.ScanConfig", [&] { scan = ScanConfig{}; },
      [&](const std::string& key, const YAML::Node& v) {
        if (key == "share_inflight") d.Bool(v, scan.share_inflight);
        if (key == "cache_for") d.Int(v, scan.cache_for, true);
        if (key == "refresh_every") d.Int(v, scan.refresh_every, true);
        if (key == "self_metrics") d.Bool(v, scan.self_metrics);
        if (key == "exclude") d.StringList(v, scan.exclude);
        if (key == "one_filesystem") d.Bool(v, scan.one_filesystem);
        if (key == "honor_scrape_timeout") d.Bool(v, scan.honor_scrape_timeout);
      });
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

Error ParserError(const YAML::Exception& e) {
  if (e.mark.is_null()) return Error("yaml: " + e.msg);
  return Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
               std::to_string(e.mark.column + 1) + ": " + e.msg);
}

// Parses the first document and decodes it over a copy of `target`, stored
// only when nothing failed. No exception leaves this function.
template <typename T>
Error Decode(std::string_view text, T& target, bool require_document,
             const std::function<void(Decoder&, const YAML::Node&, T&)>& decode) {
  try {
    if (require_document) {
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      DocumentProbe probe;
      if (!parser.HandleNextDocument(probe)) return Error("EOF");
    }
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return {};
    T copy = target;
    Decoder d;
    if (Error err = MergeResolver(d).Apply(root)) return err;
    decode(d, root, copy);
    if (Error err = d.Finish()) return err;
    target = std::move(copy);
    return {};
  } catch (const YAML::Exception& e) {
    return ParserError(e);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

void DecodeConfigNode(Decoder& d, const YAML::Node& root, Config& c) {
  d.Record(
      root, "exporter.Config", [] {},
      [&](const std::string& key, const YAML::Node& v) {
        if (key == "log") DecodeLogging(d, v, c.logging);
        if (key == "address") d.String(v, c.address);
        if (key == "port") d.Int(v, c.port, false);
        if (key == "metricsPath") d.String(v, c.metrics_path);
        if (key == "web_config_file") d.String(v, c.web_config_file);
        if (key == "scan") DecodeScan(d, v, c.scan);
      });
}

void DecodeSettingsNode(Decoder& d, const YAML::Node& root, Settings& s) {
  d.Record(
      root, "config.Settings", [] {},
      [&](const std::string& key, const YAML::Node& v) {
        if (key == "scrape_uri") d.String(v, s.scrape_uri);
        if (key == "insecure") d.Bool(v, s.insecure);
      });
}

}  // namespace

Error ValidateScanConfig(ScanConfig& scan) {
  auto invalid = [](std::string_view key, const std::string& value, std::string_view why) {
    return Error("invalid scan." + std::string(key) + " " + value + ": " + std::string(why));
  };
  if (scan.cache_for < 0)
    return invalid("cache_for", FormatDuration(scan.cache_for), "it must not be negative");
  if (scan.refresh_every < 0) {
    return invalid("refresh_every", FormatDuration(scan.refresh_every), "it must not be negative");
  }
  std::vector<std::string> cleaned;
  for (const std::string& path : scan.exclude) {
    if (path.empty() || path[0] != '/') {
      return invalid("exclude", Quote(path), "it must be an absolute path");
    }
    std::string clean = CleanPath(path);
    if (clean == "/") return invalid("exclude", Quote(path), "it would leave nothing to scan");
    if (std::find(cleaned.begin(), cleaned.end(), clean) == cleaned.end()) {
      cleaned.push_back(std::move(clean));
    }
  }
  scan.exclude = std::move(cleaned);
  return {};
}

Error DecodeConfig(std::string_view text, Config& target) {
  return Decode<Config>(text, target, false, DecodeConfigNode);
}

Error DecodeSettings(std::string_view text, Settings& target) {
  return Decode<Settings>(text, target, false, DecodeSettingsNode);
}

Error DecodeSettingsDocument(std::string_view text, Settings& target) {
  return Decode<Settings>(text, target, true, DecodeSettingsNode);
}

}  // namespace spacetally::config
