#include "flags/flags.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/duration.h"
#include "base/files.h"
#include "base/os.h"
#include "base/path.h"
#include "base/strings.h"

namespace spacetally::flags {
namespace {

// What ParseInteger reads off a decimal number before converting it: the
// digits before the point, how many of them are leading zeros, and the
// exponent (capped: past the cap only its sign matters).
struct DecimalShape {
  size_t int_digits = 0;
  size_t lead_zeros = 0;
  long exponent = 0;
};

// The exponent's digits after the 'e' at text[i - 1], with an optional sign;
// nullopt without digits.
std::optional<long> ScanExponent(std::string_view text, size_t& i) {
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  long exponent = 0;
  size_t exp_digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++exp_digits) {
    if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
  }
  if (exp_digits == 0) return std::nullopt;
  return neg ? -exponent : exponent;
}

// The shape of `text` when all of it is a decimal number: a sign, digits with
// an optional point among or after them, an optional exponent.
std::optional<DecimalShape> ScanDecimal(std::string_view text) {
  DecimalShape shape;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t frac_digits = 0;
  bool leading = true;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++shape.int_digits) {
    if (leading && text[i] == '0') {
      ++shape.lead_zeros;
    } else {
      leading = false;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i) ++frac_digits;
  }
  if (shape.int_digits + frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::optional<long> exponent = ScanExponent(text, ++i);
    if (!exponent) return std::nullopt;
    shape.exponent = *exponent;
  }
  if (i != text.size()) return std::nullopt;
  return shape;
}

// A decimal floating-point number cut toward zero: "2.9" -> 2, "1e3" ->
// 1000. Only the decimal form is taken (no hex, inf or nan), and a value
// outside int64 is an error rather than an undefined conversion.
Result<int64_t> ParseInteger(std::string_view text) {
  auto syntax = [&] { return Error("parsing " + Quote(text) + ": invalid syntax"); };
  auto range = [&] { return Error("parsing " + Quote(text) + ": value out of range"); };
  const std::optional<DecimalShape> shape = ScanDecimal(text);
  if (!shape) return syntax();

  // from_chars takes no '+' sign.
  std::string_view body = text.substr(text[0] == '+' ? 1 : 0);
  double value = 0;
  ParseStatus status = ParseNumber(body, &value);
  if (status == ParseStatus::kOutOfRange) {
    // Too large or too small for a double: the digits before the point and
    // the exponent tell which; too small cuts to zero.
    long magnitude = static_cast<long>(shape->int_digits - shape->lead_zeros) + shape->exponent;
    if (magnitude > 0) return range();
    return int64_t{0};
  }
  if (status != ParseStatus::kOk) return syntax();
  value = std::trunc(value);
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return range();
  return static_cast<int64_t>(value);
}

// Greedy word wrap at `width` columns; a word longer than the width keeps a
// line of its own. Always at least one (possibly empty) line.
std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string> lines(1);
  size_t n = 0;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    size_t w = RuneCount(word);
    if (n > 0 && static_cast<long>(n + 1 + w) > width) {
      lines.emplace_back();
      n = 0;
    }
    if (n > 0) {
      lines.back().push_back(' ');
      ++n;
    }
    lines.back().append(word);
    n += w;
  }
  return lines;
}

// roff text: backslashes escaped, a leading dot or quote defused.
std::string Roff(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out = "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A shell function name made of the program name's safe characters, and the
// name itself as one single-quoted shell word.
std::string ShellIdent(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = IsAsciiLetter(c) || IsDigit(c) || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out;
}

std::string ShellWord(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string BashScript(std::string_view program) {
  std::string fn = "_" + ShellIdent(program) + "_bash_autocomplete";
  return fn +
         "() {\n"
         "    local cur prev opts base\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    opts=$( \"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" )\n"
         "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
         "    return 0\n"
         "}\n"
         "complete -F " +
         fn + " -o default " + ShellWord(program) + "\n";
}

std::string ZshScript(std::string_view program) {
  return "#compdef " + ShellIdent(program) +
         "\n"
         "autoload -U compinit && compinit\n"
         "autoload -U bashcompinit && bashcompinit\n\n" +
         BashScript(program);
}

}  // namespace

// --- Flag -----------------------------------------------------------------

Flag& Flag::Switch(bool* target) {
  kind_ = Kind::kSwitch;
  target_ = target;
  return *this;
}
Flag& Flag::Text(std::string* target) {
  kind_ = Kind::kText;
  target_ = target;
  return *this;
}
Flag& Flag::Duration(int64_t* target) {
  kind_ = Kind::kDuration;
  target_ = target;
  return *this;
}
Flag& Flag::Integer(int64_t* target) {
  kind_ = Kind::kInteger;
  target_ = target;
  return *this;
}

Error Flag::Set(std::string_view text) const {
  if (target_ == nullptr) return {};
  switch (kind_) {
    case Kind::kSwitch:
      if (text != "true" && text != "false") return Error("invalid switch value " + Quote(text));
      *static_cast<bool*>(target_) = text == "true";
      return {};
    case Kind::kText:
      static_cast<std::string*>(target_)->assign(text);
      return {};
    case Kind::kDuration: {
      Result<int64_t> d = ParseDuration(text);
      if (!d.ok()) return d.error();
      *static_cast<int64_t*>(target_) = *d;
      return {};
    }
    case Kind::kInteger: {
      Result<int64_t> n = ParseInteger(text);
      if (!n.ok()) return n.error();
      *static_cast<int64_t*>(target_) = *n;
      return {};
    }
  }
  return {};
}

Error Flag::Reset() const {
  if (has_default_) return Set(default_);
  if (target_ == nullptr) return {};
  switch (kind_) {
    case Kind::kSwitch:
      *static_cast<bool*>(target_) = false;
      break;
    case Kind::kText:
      static_cast<std::string*>(target_)->clear();
      break;
    case Kind::kDuration:
    case Kind::kInteger:
      *static_cast<int64_t*>(target_) = 0;
      break;
  }
  return {};
}

std::string Flag::Placeholder() const {
  if (has_default_) return kind_ == Kind::kText ? Quote(default_) : default_;
  std::string upper;
  for (char c : name_) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return upper;
}

// --- Application ------------------------------------------------------------

struct Application::Element {
  const Flag* flag;
  std::string value;  // "true"/"false" for a switch
};

namespace {
// The parser's own flags, in declaration order; the help flag is first.
constexpr const char* kHelpLong = "help-long";
constexpr const char* kHelpMan = "help-man";
constexpr const char* kCompletionBash = "completion-bash";
constexpr const char* kScriptBash = "completion-script-bash";
constexpr const char* kScriptZsh = "completion-script-zsh";
}  // namespace

Application::Application() {
  AddFlag("help", "Show context-sensitive help (also try --help-long and --help-man).")
      .Switch(nullptr);
  AddFlag(kHelpLong, "Generate long help.").Switch(nullptr).Hidden();
  AddFlag(kHelpMan, "Generate a man page.").Switch(nullptr).Hidden();
  AddFlag(kCompletionBash, "Output possible completions for the given args.")
      .Switch(nullptr)
      .Hidden();
  AddFlag(kScriptBash, "Generate completion script for bash.").Switch(nullptr).Hidden();
  AddFlag(kScriptZsh, "Generate completion script for ZSH.").Switch(nullptr).Hidden();
}

Flag& Application::AddFlag(std::string name, std::string help) {
  if (FindLong(name) != nullptr) {
    std::fprintf(stderr, "flag '%s' declared twice\n", name.c_str());
    std::abort();
  }
  flags_.push_back(std::make_unique<Flag>(std::move(name), std::move(help)));
  return *flags_.back();
}

Flag* Application::FindLong(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* Application::FindShort(char32_t letter) const {
  for (const auto& f : flags_) {
    if (f->short_name() != 0 &&
        static_cast<char32_t>(static_cast<unsigned char>(f->short_name())) == letter) {
      return f.get();
    }
  }
  return nullptr;
}

namespace {

// A value may be the next argument unless that one is itself a flag.
Result<std::string> NextValue(const std::vector<std::string>& args, size_t& i,
                              std::string_view typed) {
  if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) return args[++i];
  return Error("expected argument for flag '" + std::string(typed) + "'");
}

}  // namespace

Result<std::vector<Application::Element>> Application::Tokenize(
    const std::vector<std::string>& args) const {
  std::vector<Element> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return Error("unexpected argument '" + args[i + 1] + "'");
      break;
    }
    Error err;
    if (arg.starts_with("--")) {
      err = TokenizeLong(args, i, out);
    } else if (arg.size() > 1 && arg[0] == '-') {
      err = TokenizeShort(args, i, out);
    } else {
      return Error("unexpected argument '" + arg + "'");
    }
    if (err) return err;
  }
  return out;
}

Error Application::TokenizeLong(const std::vector<std::string>& args, size_t& i,
                                std::vector<Element>& out) const {
  std::string_view body = std::string_view(args[i]).substr(2);
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  Flag* flag = FindLong(name);
  bool negated = false;
  if (flag == nullptr && name.starts_with("no-")) {
    Flag* positive = FindLong(name.substr(3));
    if (positive != nullptr && positive->is_switch()) flag = positive, negated = true;
  }
  const std::string typed = "--" + std::string(name);
  if (flag == nullptr) return Error("unknown long flag '" + typed + "'");
  if (flag->is_switch()) {
    // "--insecure=true": the joined text is a stray argument.
    if (eq != std::string_view::npos) {
      return Error("unexpected argument '" + std::string(body.substr(eq + 1)) + "'");
    }
    out.push_back({flag, negated ? "false" : "true"});
    return Error();
  }
  if (eq != std::string_view::npos) {
    out.push_back({flag, std::string(body.substr(eq + 1))});
    return Error();
  }
  Result<std::string> value = NextValue(args, i, typed);
  if (!value.ok()) return value.error();
  out.push_back({flag, std::move(*value)});
  return Error();
}

Error Application::TokenizeShort(const std::vector<std::string>& args, size_t& i,
                                 std::vector<Element>& out) const {
  // Short forms may be bundled ("-hs uri"); a letter taking a value takes
  // the rest of the argument ("-cpath"), or the next argument.
  std::string_view rest = std::string_view(args[i]).substr(1);
  while (!rest.empty()) {
    // A byte that starts no character stands alone, as U+FFFD.
    char32_t letter = 0xFFFD;
    size_t len = std::max<size_t>(DecodeRune(rest, &letter), 1);
    const std::string typed = "-" + std::string(rest.substr(0, len));
    Flag* flag = FindShort(letter);
    if (flag == nullptr) return Error("unknown short flag '" + typed + "'");
    rest.remove_prefix(len);
    if (flag->is_switch()) {
      out.push_back({flag, "true"});
      continue;
    }
    if (!rest.empty()) {
      out.push_back({flag, std::string(rest)});
      break;
    }
    Result<std::string> value = NextValue(args, i, typed);
    if (!value.ok()) return value.error();
    out.push_back({flag, std::move(*value)});
    break;
  }
  return Error();
}

Outcome Application::Run(std::string_view program, const std::vector<std::string>& raw_args,
                         int width) {
  auto fail = [&](const Error& err) {
    return Outcome{true, 1, "",
                   std::string(program) + ": error: " + err.message() + ", try --help\n"};
  };
  Result<std::vector<std::string>> args = ExpandArgs(raw_args);
  if (!args.ok()) return fail(args.error());

  // Completion asks about a command line that is still being typed, so its
  // errors do not count.
  if (std::find(args->begin(), args->end(), "--" + std::string(kCompletionBash)) != args->end()) {
    std::vector<std::string> rest;
    for (const std::string& a : *args) {
      if (a != "--" + std::string(kCompletionBash)) rest.push_back(a);
    }
    return Outcome{true, 0, Completions(rest), ""};
  }

  Result<std::vector<Element>> elements = Tokenize(*args);
  if (!elements.ok()) return fail(elements.error());
  if (std::optional<Outcome> action = RunAction(program, *elements, width)) return *action;
  if (Error err = SetValues(*elements)) return fail(err);
  return Outcome{};
}

// Help and the hidden actions win over malformed or repeated values: they
// run before any value is read.
std::optional<Outcome> Application::RunAction(std::string_view program,
                                              const std::vector<Element>& elements, int width) {
  for (const Element& e : elements) {
    if (e.value != "true" || !e.flag->is_switch()) continue;
    const std::string& name = e.flag->name();
    if (e.flag == &HelpFlag() || name == kHelpLong)
      return Outcome{true, 0, "", Usage(program, width)};
    if (name == kHelpMan) return Outcome{true, 0, ManPage(program), ""};
    if (name == kScriptBash) return Outcome{true, 0, BashScript(program), ""};
    if (name == kScriptZsh) return Outcome{true, 0, ZshScript(program), ""};
  }
  return std::nullopt;
}

Error Application::SetValues(const std::vector<Element>& elements) {
  for (const auto& f : flags_) {
    if (Error err = f->Reset()) return err.Wrap("default of --" + f->name() + ": ");
  }
  std::vector<const Flag*> seen;
  for (const Element& e : elements) {
    if (std::find(seen.begin(), seen.end(), e.flag) != seen.end()) {
      return Error("flag '" + e.flag->name() + "' cannot be repeated");
    }
    seen.push_back(e.flag);
    if (Error err = e.flag->Set(e.value)) return err;
  }
  return Error();
}

std::string Application::Usage(std::string_view program, int width) const {
  bool have_short = false;
  for (const auto& f : flags_) have_short = have_short || f->short_name() != 0;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : flags_) {
    if (f->hidden()) continue;
    std::string left;
    if (f->short_name() != 0) {
      left = std::string("-") + f->short_name() + ", --" + f->name();
    } else {
      left = (have_short ? "    --" : "--") + f->name();
    }
    if (!f->is_switch()) left += "=" + f->Placeholder();
    rows.emplace_back(std::move(left), f->help());
  }

  // Entries of 30 characters or more do not widen the first column; their
  // help text starts on the next line instead.
  constexpr size_t kIndent = 2, kPadding = 2, kLongEntry = 30;
  size_t column = 0;
  for (const auto& row : rows) {
    if (row.first.size() > column && row.first.size() < kLongEntry) column = row.first.size();
  }
  const std::string indent(kIndent, ' ');
  const std::string offset(column + kPadding, ' ');

  std::string out = "usage: " + std::string(program) + " [<flags>]\n\nFlags:\n";
  for (const auto& [left, help] : rows) {
    std::vector<std::string> lines =
        Wrap(help, width - static_cast<int>(column) - static_cast<int>(kPadding + kIndent));
    out += indent + left;
    if (left.size() < column) out.append(column - left.size(), ' ');
    out.append(kPadding, ' ');
    if (left.size() >= kLongEntry) out += "\n" + indent + offset;
    out += lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += indent + offset + lines[i] + "\n";
  }
  out += "\n";
  return out;
}

std::string Application::ManPage(std::string_view program) const {
  std::string out = ".TH " + Roff(program) + " 1\n.SH \"NAME\"\n" + Roff(program) +
                    "\n.SH \"SYNOPSIS\"\n.TP\n\\fB" + Roff(program) +
                    " [<flags>]\\fR\n.SH \"OPTIONS\"\n";
  for (const auto& f : flags_) {
    if (f->hidden()) continue;
    std::string entry;
    if (f->short_name() != 0) entry = std::string("-") + f->short_name() + ", ";
    entry += "--" + f->name();
    if (!f->is_switch()) entry += "=" + f->Placeholder();
    out += ".TP\n\\fB" + Roff(entry) + "\\fR\n" + Roff(f->help()) + "\n";
  }
  return out;
}

std::string Application::Completions(const std::vector<std::string>& args) const {
  // After a flag that takes a value the shell completes the value itself.
  if (!args.empty()) {
    const std::string& last = args.back();
    const std::string& prev = args.size() > 1 ? args[args.size() - 2] : std::string();
    if (prev.starts_with("--") && prev.find('=') == std::string::npos) {
      const Flag* f = FindLong(std::string_view(prev).substr(2));
      if (f != nullptr && !f->is_switch()) return "";
    }
    if (!last.starts_with("-") && !last.empty()) return "";
  }
  std::string prefix = args.empty() ? "" : args.back();
  std::string out;
  for (const auto& f : flags_) {
    if (f->hidden()) continue;
    std::string word = "--" + f->name();
    if (word.starts_with(prefix)) out += word + "\n";
  }
  return out;
}

// --- Free functions -----------------------------------------------------------

std::string ProgramName(std::string_view path) { return BaseName(path); }

int UsageWidth(const char* columns_env, int fd) {
  if (columns_env != nullptr && *columns_env != '\0') {
    std::string_view s(columns_env);
    if (s[0] == '+') s.remove_prefix(1);
    int cols = 0;
    if (ParseNumber(s, &cols) == ParseStatus::kOk) return cols;
  }
  struct winsize ws = {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Whatever follows is not a flag and is refused as it stands.
      out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (!arg.starts_with("@")) {
      out.push_back(arg);
      continue;
    }
    // Lines of an arguments file are taken as they are: an "@" line is not
    // read again, so files naming each other cannot loop.
    const std::string path = arg.substr(1);
    ReadStep failed = ReadStep::kRead;
    Result<std::string> data = ReadFile(path, kMaxReadBytes, RealOs(), &failed);
    if (!data.ok()) {
      return Error((failed == ReadStep::kOpen ? "failed to open arguments file "
                                              : "failed to read arguments from ") +
                   Quote(path) + ": " + data.error().message());
    }
    std::string_view rest = *data;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("#")) continue;
      out.emplace_back(line);
    }
  }
  return out;
}

void ParseOrExit(Application& app, std::string_view argv0, const std::vector<std::string>& args) {
  Outcome o = app.Run(ProgramName(argv0), args, UsageWidth(std::getenv("COLUMNS"), STDERR_FILENO));
  if (!o.exit) return;
  std::fflush(nullptr);
  // Nothing is left to tell should a write fail.
  (void)RealOs().Write(STDOUT_FILENO, "/dev/stdout", o.out);
  (void)RealOs().Write(STDERR_FILENO, "/dev/stderr", o.err);
  // Nothing but the main thread runs yet; skipping static destructors keeps
  // the exit the same as the program's normal one.
  _exit(o.status);
}

}  // namespace spacetally::flags
