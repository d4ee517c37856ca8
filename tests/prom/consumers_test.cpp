// Bodies of the metrics endpoint checked by consumers that share no code
// with it: promtool, a strict parser written in Python, and the gzip and
// zstd command-line tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback.h"
#include "support.h"

namespace spacetally::prom {
namespace {

using spacetally::testing::Http;
using spacetally::testing::HttpResponse;
using spacetally::testing::RunCommand;
using spacetally::testing::TempDir;

// Parses the text format 0.0.4 strictly and prints one "name<TAB>labels
// as JSON<TAB>value" line per sample; fails on any line it does not
// understand, on a sample before its TYPE line, and on a repeated sample.
constexpr const char* kParser = R"PY(
import json, re, sys
data = open(sys.argv[1], 'rb').read().decode('utf-8')
assert data.endswith('\n') or data == ''
name_re = r'[a-zA-Z_:][a-zA-Z0-9_:]*'
types, seen = {}, set()
for line in data.split('\n')[:-1]:
    m = re.fullmatch(r'# HELP (' + name_re + r') (.*)', line)
    if m:
        continue
    m = re.fullmatch(r'# TYPE (' + name_re + r') (gauge|counter|untyped)', line)
    if m:
        types[m.group(1)] = m.group(2)
        continue
    m = re.fullmatch(r'(' + name_re + r')\{(.*)\} (\S+)', line)
    assert m, 'bad line: %r' % line
    name, body, value = m.groups()
    assert name in types, 'sample before TYPE: %r' % line
    labels, i = {}, 0
    while i < len(body):
        lm = re.match(r'([a-zA-Z_][a-zA-Z0-9_]*)="', body[i:])
        assert lm, 'bad labels: %r' % body
        i += lm.end()
        out = []
        while body[i] != '"':
            if body[i] == '\\':
                out.append({'\\': '\\', 'n': '\n', '"': '"'}[body[i + 1]])
                i += 2
            else:
                out.append(body[i])
                i += 1
        i += 1
        labels[lm.group(1)] = ''.join(out)
        if i < len(body):
            assert body[i] == ',', 'bad separator: %r' % body
            i += 1
    float(value)
    key = (name, json.dumps(labels, sort_keys=True))
    assert key not in seen, 'repeated sample: %r' % line
    seen.add(key)
    print('%s\t%s\t%s' % (name, json.dumps(labels, sort_keys=True), value))
)PY";

// gtest builds a new fixture object for each test, so each test gets its own dir_ and names such
// as body.txt can be used again without one test reading another's file.
class Consumers : public ::testing::Test {
 protected:
  // Writes the file before returning its path, so a call can stand inside the command string that
  // reads it. The path goes into the shell unquoted, so name must hold no spaces or shell
  // characters.
  std::string Save(const std::string& name, const std::string& content) {
    std::string path = dir_.Join(name);
    dir_.WriteFile(name, content);
    return path;
  }
  TempDir dir_;
};

TEST_F(Consumers, PromtoolAcceptsTheTextBody) {
  testing::ServedRegistry server(testing::AwkwardPaths);
  HttpResponse r = Http(server.port(), "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  std::string out;
  // promtool reads the body from standard input, hence the redirection. Its output is kept only to
  // explain a non-zero exit status.
  EXPECT_EQ(RunCommand("promtool check metrics < " + Save("body.txt", r.body), &out), 0) << out;
}

TEST_F(Consumers, IndependentParserReadsEveryPathBack) {
  testing::ServedRegistry server(testing::AwkwardPaths);
  HttpResponse r = Http(server.port(), "GET", "/metrics");
  std::string out;
  // Both Save calls finish before RunCommand starts, whichever the compiler evaluates first. A
  // failed assert in the script gives a non-zero exit status, so the comparison below is reached
  // only if every line was parsed.
  ASSERT_EQ(
      RunCommand("python3 " + Save("parse.py", kParser) + " " + Save("body.txt", r.body), &out), 0)
      << out;
  const std::string l1 = "disk_usage_node_disk_usage_level_1_bytes\t{\"path\": ";
  const std::string l2 = "disk_usage_node_disk_usage_bytes\t{\"path\": ";
  // Order counts here: "..._usage_bytes" comes before "..._usage_level_1_bytes" because 'b' < 'l',
  // and paths follow their bytes, so "/Z" is first and "/été" (0xC3) last. The literals are
  // escaped twice, for C++ and for JSON: four backslashes stand for two in the output and one in
  // the path. Values are compared as the text the server sent, since the script prints them
  // unconverted.
  EXPECT_EQ(out, l2 + "\"/usr/lib\"}\t1.048576e+06\n" +                   //
                     l2 + "\"/usr/lib64\"}\t1.048576e+06\n" +             //
                     l2 + "\"/usr/local\"}\t1.048576e+06\n" +             //
                     l1 + "\"/Z\"}\t4096\n" +                             //
                     l1 + "\"/a\"}\t4096\n" +                             //
                     l1 + "\"/back\\\\slash\"}\t4096\n" +                 //
                     l1 + "\"/usr\"}\t4096\n" +                           //
                     l1 + "\"/x\\\"} 1\\nforged{path=\\\"y\"}\t4096\n" +  //
                     l1 + "\"/\\u00e9t\\u00e9\"}\t4096\n");
}

TEST_F(Consumers, CompressionToolsDecodeTheBodies) {
  testing::ServedRegistry server(testing::AwkwardPaths);
  // One word serves as content coding, command name and file suffix, so both codings can share the
  // loop body.
  for (const char* tool : {"gzip", "zstd"}) {
    HttpResponse r =
        Http(server.port(), "GET", "/metrics", {std::string("Accept-Encoding: ") + tool});
    // Checked first, so that a body sent unencoded fails here by name and not as a puzzling
    // decoder error.
    ASSERT_EQ(r.Header("content-encoding"), tool);
    std::string out;
    std::string file = Save(std::string("body.") + tool, r.body);
    ASSERT_EQ(RunCommand(std::string(tool) + " -dc < " + file + " 2>/dev/null", &out), 0) << tool;
    EXPECT_EQ(out, testing::kAwkwardText) << tool;
  }
}

TEST_F(Consumers, CurlDecompressesAndPromtoolChecksALargeScrape) {
  auto d =
      testing::PathDesc("disk_usage_node_disk_usage_bytes", "Disk usage of the directory/file");
  // The callback holds d by reference. d is declared before server and so is destroyed after it.
  testing::ServedRegistry server([&](SampleSink& s) {
    // Each path is different, so no sample counts as a repeat. Values run from 0 to 512 * 19999 =
    // 10239488, which covers both plain and exponent notation.
    for (int i = 0; i < 20000; ++i)
      s.Push(testing::Gauge(d, 512.0 * i, {"/d/" + std::to_string(i)}));
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/metrics";
  for (const char* enc : {"gzip", "zstd"}) {
    std::string out;
    std::string file = dir_.Join(std::string("large.") + enc);
    // Without --compressed, curl passes the body on still encoded, and the tool does the decoding.
    // A pipe reports the status of its last command only, so the count below is what proves that
    // the whole body arrived.
    ASSERT_EQ(RunCommand(std::string("curl -sf -H 'Accept-Encoding: ") + enc + "' " + url + " | " +
                             enc + " -dc > " + file + " && promtool check metrics < " + file,
                         &out),
              0)
        << enc << ": " << out;
    std::string wc;
    // The anchor and the brace keep the HELP and TYPE lines out of the count. grep prints the
    // number with a line feed, hence "20000\n".
    ASSERT_EQ(RunCommand("grep -c '^disk_usage_node_disk_usage_bytes{' " + file, &wc), 0);
    EXPECT_EQ(wc, "20000\n") << enc;
  }
}

}  // namespace
}  // namespace spacetally::prom
