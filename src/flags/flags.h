// The command-line parser: long flags with one-letter short forms, defaults,
// "--no-" for every switch, "@file" argument files, generated usage text, and
// the hidden help and completion flags.
//
// Each module that has flags offers a function that declares them on an
// Application; the program calls those functions in order, and that order is
// the order of the usage text. Flag values live in the declaring module and
// are written only by Run (set-up, main thread) and read afterwards without
// locks. Application is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spacetally::flags {

enum class Kind { kSwitch, kText, kDuration, kInteger };

// One declared flag. Owned by its Application; the setters return *this so a
// declaration reads as one chain.
class Flag final {
 public:
  Flag(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  Flag& Short(char letter) {
    short_ = letter;
    return *this;
  }
  // The default as the user would write it ("1s", "100"); set into the
  // target at the start of every parse and shown as the usage placeholder.
  Flag& Default(std::string text) {
    default_ = std::move(text);
    has_default_ = true;
    return *this;
  }
  Flag& Hidden() {
    hidden_ = true;
    return *this;
  }
  // Binds the value. The target must outlive the Application.
  Flag& Switch(bool* target);
  Flag& Text(std::string* target);
  Flag& Duration(int64_t* target);  // nanoseconds
  Flag& Integer(int64_t* target);   // read as a decimal number, cut toward zero

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  char short_name() const { return short_; }
  Kind kind() const { return kind_; }
  bool hidden() const { return hidden_; }
  bool is_switch() const { return kind_ == Kind::kSwitch; }

  // Parses `text` into the target; the value parser's message on failure.
  [[nodiscard]] Error Set(std::string_view text) const;
  // The usage placeholder: the default (quoted for text), else NAME.
  std::string Placeholder() const;
  // Writes the default (or the empty value) into the target.
  [[nodiscard]] Error Reset() const;

 private:
  std::string name_;
  std::string help_;
  char short_ = 0;
  std::string default_;
  bool has_default_ = false;
  bool hidden_ = false;
  Kind kind_ = Kind::kSwitch;
  void* target_ = nullptr;
};

// What the command line asks the program to do.
struct Outcome {
  bool exit = false;  // end the process with `status` after writing out and err
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

class Application final {
 public:
  // Declares the parser's own flags: "--help" and the five hidden ones.
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Declares a flag; names must be unique (a duplicate is a programming
  // error and aborts).
  Flag& AddFlag(std::string name, std::string help);
  Flag& HelpFlag() { return *flags_.front(); }
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

  // Parses the arguments (argv without argv[0]) into the bound values and
  // decides what happens next. `program` names the program in usage and
  // error lines; `width` is the usage text's width (UsageWidth()).
  Outcome Run(std::string_view program, const std::vector<std::string>& args, int width);

  // The usage text of "--help".
  std::string Usage(std::string_view program, int width) const;

 private:
  struct Element;
  enum class Action;
  Result<std::vector<Element>> Tokenize(const std::vector<std::string>& args) const;
  // Tokenize's steps for the argument args[i], a long flag or a bundle of
  // short ones; a value in the next argument moves `i` past it.
  Error TokenizeLong(const std::vector<std::string>& args, size_t& i,
                     std::vector<Element>& out) const;
  Error TokenizeShort(const std::vector<std::string>& args, size_t& i,
                      std::vector<Element>& out) const;
  // Run's steps once the arguments are tokenized: help or a hidden action
  // when one is asked for, else every flag set from its default and then
  // its value.
  std::optional<Outcome> RunAction(std::string_view program, const std::vector<Element>& elements,
                                   int width);
  Error SetValues(const std::vector<Element>& elements);
  Flag* FindLong(std::string_view name) const;
  Flag* FindShort(char32_t letter) const;
  std::string ManPage(std::string_view program) const;
  std::string Completions(const std::vector<std::string>& args) const;

  std::vector<std::unique_ptr<Flag>> flags_;
};

// The last element of a path, as the program names itself ("/usr/bin/x" ->
// "x"); "." for an empty path and "/" for one made of slashes.
std::string ProgramName(std::string_view argv0);

// The width for usage text: COLUMNS when it is a number, else the terminal
// width of `fd`, else 80.
int UsageWidth(const char* columns_env, int fd);

// Reads "@file" arguments: one argument per line, "#" lines skipped, a
// trailing "\r" dropped.
Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& args);

// Parses the program's command line with `app`; on help or an error writes
// the text and ends the process (status 0 or 1). Returns only when the
// program goes on.
void ParseOrExit(Application& app, std::string_view argv0, const std::vector<std::string>& args);

}  // namespace spacetally::flags
