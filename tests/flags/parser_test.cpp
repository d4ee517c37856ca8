/*
 * Drives a command-line parser by running argument lists through an application object, then
 * comparing the returned outcome (exit flag, status, output and error text) with the variables its
 * flags write to. Most tests share a fixture that declares one flag of each kind and binds each to
 * a member, so flags must be declared before a run and the members read after it. The remaining
 * tests render usage text directly, or check the helpers that pick the output width and the
 * program name.
 */
#include <gtest/gtest.h>

#include "flags/flags.h"
#include "support.h"

namespace spacetally::flags {
namespace {

using spacetally::testing::TempDir;

// One flag of every kind, declared the way the program's modules declare
// theirs.
struct TestCommandLine {
  // Holds the addresses of the members below once the constructor has run, so a fixture must stay
  // where it was built. A copy would still write into the original.
  Application app;
  std::string text;
  bool on = false;
  std::string config;
  // Starts at -1, which differs from the declared default, so a test that sees 1'000'000'000 knows
  // the parser stored it.
  int64_t interval = -1;
  int64_t size = -1;

  TestCommandLine() {
    app.HelpFlag().Short('h');
    app.AddFlag("text", "A text").Short('t').Text(&text);
    app.AddFlag("switch", "A switch").Switch(&on);
    app.AddFlag("config", "Configuration file").Short('c').Default("/etc/x.yaml").Text(&config);
    // Durations are stored as nanoseconds, so the default "1s" arrives as 1'000'000'000.
    app.AddFlag("interval", "An interval").Default("1s").Duration(&interval);
    app.AddFlag("size", "A size").Default("100").Integer(&size);
  }
  // The name "prog" fixed here is the prefix the error tests expect. Tests that need another name
  // call the application directly.
  Outcome Run(const std::vector<std::string>& args) { return app.Run("prog", args, 80); }
};

// Covers each accepted spelling. A long flag splits at its first "=", so "--text=a=b" gives "a=b".
// "1h30m" is 5400 seconds, hence 5'400'000'000'000. Integers may be written as decimals or with an
// exponent and are cut toward zero: 2.9 gives 2, -2.9 gives -2, and 1e-400 gives 0. A lone "-"
// counts as a value.
TEST(ParserTest, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string text, config;
    bool on;
    int64_t interval, size;
  } cases[] = {
      {{}, "", "/etc/x.yaml", false, 1'000'000'000, 100},
      {{"--text=a=b"}, "a=b", "/etc/x.yaml", false, 1'000'000'000, 100},
      {{"--text", "v"}, "v", "/etc/x.yaml", false, 1'000'000'000, 100},
      {{"--text="}, "", "/etc/x.yaml", false, 1'000'000'000, 100},
      {{"-t", "v", "--switch"}, "v", "/etc/x.yaml", true, 1'000'000'000, 100},
      {{"-tv"}, "v", "/etc/x.yaml", false, 1'000'000'000, 100},
      {{"-c/p", "--no-switch"}, "", "/p", false, 1'000'000'000, 100},
      {{"-c", "-"}, "", "-", false, 1'000'000'000, 100},
      {{"--interval", "1h30m"}, "", "/etc/x.yaml", false, 5'400'000'000'000, 100},
      {{"--interval=-1.5s"}, "", "/etc/x.yaml", false, -1'500'000'000, 100},
      {{"--size", "2.9"}, "", "/etc/x.yaml", false, 1'000'000'000, 2},
      {{"--size=-2.9"}, "", "/etc/x.yaml", false, 1'000'000'000, -2},
      {{"--size=1e3"}, "", "/etc/x.yaml", false, 1'000'000'000, 1000},
      {{"--size=+.5E1"}, "", "/etc/x.yaml", false, 1'000'000'000, 5},
      {{"--size=1e-400"}, "", "/etc/x.yaml", false, 1'000'000'000, 0},
      {{"--switch", "--"}, "", "/etc/x.yaml", true, 1'000'000'000, 100},
      {{"--no-help"}, "", "/etc/x.yaml", false, 1'000'000'000, 100},
  };
  // A new fixture for each row keeps values from one row out of the next.
  for (const auto& c : cases) {
    TestCommandLine cl;
    Outcome o = cl.Run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // A failed parse ends the whole test here, since the values compared below would mean nothing.
    ASSERT_FALSE(o.exit) << joined << o.err;
    EXPECT_EQ(cl.text, c.text) << joined;
    EXPECT_EQ(cl.config, c.config) << joined;
    EXPECT_EQ(cl.on, c.on) << joined;
    EXPECT_EQ(cl.interval, c.interval) << joined;
    EXPECT_EQ(cl.size, c.size) << joined;
  }
}

// The second run gets no arguments, yet must undo the first. A flag with a default goes back to
// it, and the text flag, declared without one, goes back to empty.
TEST(ParserTest, ParsingAgainResetsToDefaults) {
  TestCommandLine cl;
  ASSERT_FALSE(cl.Run({"--switch", "--size=7", "-tx"}).exit);
  ASSERT_FALSE(cl.Run({}).exit);
  EXPECT_FALSE(cl.on);
  EXPECT_EQ(cl.size, 100);
  EXPECT_EQ(cl.text, "");
}

TEST(ParserTest, Failures) {
  TempDir dir;
  // Nothing creates this path inside the temporary directory, so opening it fails. The directory
  // itself, used in a later row, fails only when read.
  const std::string missing = dir.Join("absent");
  struct Case {
    std::vector<std::string> args;
    // The part between "prog: error: " and ", try --help". A value in its own argument may not
    // look like a flag, so "--size -5" lacks its value while "--size=-2.9" is fine. A switch takes
    // no value, so "--switch=true" leaves 'true' as a stray argument. "--no-switch" counts as a
    // repeat of "--switch". 1e19 is over the int64 limit of about 9.22e18.
    std::string message;
  } cases[] = {
      {{"--x"}, "unknown long flag '--x'"},
      {{"--x=1"}, "unknown long flag '--x'"},
      {{"--no-text"}, "unknown long flag '--no-text'"},
      {{"-z"}, "unknown short flag '-z'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"-hz"}, "unknown short flag '-z'"},
      {{"--text"}, "expected argument for flag '--text'"},
      {{"-t", "--switch"}, "expected argument for flag '-t'"},
      {{"--size", "-5"}, "expected argument for flag '--size'"},
      {{"--switch", "--switch"}, "flag 'switch' cannot be repeated"},
      {{"--switch", "--no-switch"}, "flag 'switch' cannot be repeated"},
      {{"-t", "a", "--text=b"}, "flag 'text' cannot be repeated"},
      {{"pos"}, "unexpected argument 'pos'"},
      {{""}, "unexpected argument ''"},
      {{"--switch=true"}, "unexpected argument 'true'"},
      {{"--no-switch=false"}, "unexpected argument 'false'"},
      {{"--", "--text"}, "unexpected argument '--text'"},
      {{"@" + missing},
       "failed to open arguments file \"" + missing + "\": open " + missing +
           ": no such file or directory"},
      {{"@" + dir.path()},
       "failed to read arguments from \"" + dir.path() + "\": read " + dir.path() +
           ": is a directory"},
      {{"--interval=abc"}, "time: invalid duration \"abc\""},
      {{"--interval", "5"}, "time: missing unit in duration \"5\""},
      {{"--size=abc"}, "parsing \"abc\": invalid syntax"},
      {{"--size=0x10"}, "parsing \"0x10\": invalid syntax"},
      {{"--size=nan"}, "parsing \"nan\": invalid syntax"},
      {{"--size=inf"}, "parsing \"inf\": invalid syntax"},
      {{"--size= 5"}, "parsing \" 5\": invalid syntax"},
      {{"--size=1e19"}, "parsing \"1e19\": value out of range"},
      {{"--size=1e400"}, "parsing \"1e400\": value out of range"},
  };
  for (const auto& c : cases) {
    TestCommandLine cl;
    Outcome o = cl.Run(c.args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_EQ(o.err, "prog: error: " + c.message + ", try --help\n");
    EXPECT_EQ(o.out, "");
  }
}

// Unknown flags, missing values and stray arguments are reported even when help is asked for, in
// either order. Bad values and repeated flags are not: "-h --size=abc" prints the usage, while "-h
// --x" fails.
TEST(ParserTest, HelpWinsOnlyOverValues) {
  struct Case {
    std::vector<std::string> args;
    bool usage;  // else the first error wins
  } cases[] = {
      {{"-h"}, true},
      {{"-h", "--size=abc"}, true},
      {{"--interval=x", "--help"}, true},
      {{"-h", "--switch", "--switch"}, true},
      {{"--help-long"}, true},
      {{"-h", "--x"}, false},
      {{"--x", "-h"}, false},
      {{"-h", "--text"}, false},
      {{"-h", "pos"}, false},
  };
  for (const auto& c : cases) {
    TestCommandLine cl;
    Outcome o = cl.Run(c.args);
    ASSERT_TRUE(o.exit) << c.args[0];
    if (c.usage) {
      EXPECT_EQ(o.status, 0);
      // Usage requested by a flag goes to the error text, yet the status is 0.
      EXPECT_EQ(o.err, cl.app.Usage("prog", 80));
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(o.err.starts_with("prog: error: ")) << o.err;
    }
  }
}

TEST(ParserTest, HiddenFlags) {
  TestCommandLine cl;
  std::string usage = cl.app.Usage("prog", 80);
  EXPECT_EQ(usage.find("--completion"), std::string::npos);
  EXPECT_EQ(usage.find("--help-man"), usage.find("--help-man)."))
      << "listed only inside the help text";

  Outcome man = cl.Run({"--help-man"});
  EXPECT_EQ(man.status, 0);
  EXPECT_TRUE(man.out.starts_with(".TH prog 1\n")) << man.out;
  // The manual page writes each hyphen of a flag name as a backslash and a hyphen.
  EXPECT_NE(man.out.find("\\-\\-config=\"/etc/x.yaml\""), std::string::npos) << man.out;

  // The space in the name becomes an underscore in the shell function name, while the command
  // itself is quoted.
  Outcome bash = cl.app.Run("my prog", {"--completion-script-bash"}, 80);
  EXPECT_EQ(bash.status, 0);
  EXPECT_NE(bash.out.find("complete -F _my_prog_bash_autocomplete -o default 'my prog'\n"),
            std::string::npos)
      << bash.out;
  Outcome zsh = cl.Run({"--completion-script-zsh"});
  EXPECT_TRUE(zsh.out.starts_with("#compdef prog\n")) << zsh.out;

  // Completion looks at an unfinished command line, so errors do not stop it.
  EXPECT_EQ(cl.Run({"--completion-bash", "--x", "--s"}).out, "--switch\n--size\n");
  // The word after "--text" is that flag's value, so no flag names are offered.
  EXPECT_EQ(cl.Run({"--completion-bash", "--text", ""}).out, "");
}

TEST(ParserTest, ArgumentFiles) {
  TempDir dir;
  // The comment line is skipped, the spaces inside a line do not split it, and the carriage return
  // before the newline is dropped.
  dir.WriteFile("args", "# a comment\n--text\nvalue with spaces\r\n--switch\n");
  dir.WriteFile("nested", "@" + dir.Join("args") + "\n");
  TestCommandLine cl;
  // Arguments read from a file mix with ordinary ones, so all three flags end up set.
  Outcome o = cl.Run({"@" + dir.Join("args"), "--size=3"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(cl.text, "value with spaces");
  EXPECT_TRUE(cl.on);
  EXPECT_EQ(cl.size, 3);

  // Lines are arguments as they stand: an "@" line is not opened again.
  Outcome nested = cl.Run({"@" + dir.Join("nested")});
  EXPECT_EQ(nested.err,
            "prog: error: unexpected argument '@" + dir.Join("args") + "', try --help\n");
}

TEST(UsageTest, WrapsHelpAtTheWidth) {
  // At width 24 the help column starts at 14: two spaces, the ten characters of "-h, --help", then
  // two more. That leaves ten characters, which "three four" fills exactly. A longer word such as
  // "context-sensitive" is not broken and runs past the edge.
  Application app;
  app.HelpFlag().Short('h');
  // A null target is enough here because the flags are only listed, never parsed.
  app.AddFlag("a", "one two three four").Text(nullptr);
  app.AddFlag("a-very-long-flag-name-indeed", "long entry").Default("x").Text(nullptr);
  // The first column is as wide as "-h, --help"; the 36-character entry does
  // not widen it and puts its help on the next line.
  EXPECT_EQ(app.Usage("p", 24),
            "usage: p [<flags>]\n\n"
            "Flags:\n"
            "  -h, --help  Show\n"
            "              context-sensitive\n"
            "              help (also\n"
            "              try\n"
            "              --help-long\n"
            "              and\n"
            "              --help-man).\n"
            "      --a=A   one two\n"
            "              three four\n"
            "      --a-very-long-flag-name-indeed=\"x\"  \n"
            "              long entry\n"
            "\n");
}

TEST(UsageTest, WidthAndProgramName) {
  // Text that is missing, empty, not a number or too large for an int gives 80. A leading plus
  // sign is accepted.
  struct WidthCase {
    const char* columns;
    int want;
  } widths[] = {{"100", 100}, {"+5", 5}, {"abc", 80}, {"", 80}, {nullptr, 80}, {"99999999999", 80}};
  // -1 is no terminal, so the fallback shows.
  for (const auto& c : widths)
    EXPECT_EQ(UsageWidth(c.columns, -1), c.want) << (c.columns ? c.columns : "null");

  // A trailing slash is ignored, so "./x/" gives "x". The root stays "/" and an empty path becomes
  // ".".
  struct NameCase {
    const char* path;
    const char* want;
  } names[] = {{"spacetally", "spacetally"},
               {"/usr/bin/spacetally", "spacetally"},
               {"./x/", "x"},
               {"/", "/"},
               {"", "."}};
  for (const auto& c : names) EXPECT_EQ(ProgramName(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace spacetally::flags
