#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "http/check_pool.h"
#include "http/handler_pool.h"
#include "http/http.h"
#include "http_client.h"
#include "loopback_server.h"
#include "support.h"

namespace spacetally::http {
namespace {

using spacetally::testing::Client;
using spacetally::testing::Http;
using spacetally::testing::LoopbackServer;
using spacetally::testing::PollUntil;
using spacetally::testing::RawHttp;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using Thread = LoopbackServer::Thread;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A joined thread can linger in the count for a moment after join returns.
bool ThreadCountSettlesAt(int at_most) {
  return PollUntil([at_most] { return ThreadCount() <= at_most; }, seconds(20), milliseconds(5));
}

// The handler writes ?n bytes in 1000-byte pieces; the layer picks the framing.
void SizedBody(ResponseWriter& w, const Request& r) {
  size_t n = r.raw_query.empty() ? 0 : std::stoul(r.raw_query);
  std::string body = Pattern(n);
  w.header().Set("Content-Type", "text/plain");
  for (size_t i = 0; i < n; i += 1000) (void)w.Write(std::string_view(body).substr(i, 1000));
}

// The same bytes whether the response is built on the I/O thread or written
// from a handler thread.
class ResponseFramingTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Threads, ResponseFramingTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "IoThread" : "HandlerThread";
                         });

TEST_P(ResponseFramingTest, ResponseFraming) {
  LoopbackServer s(SizedBody, {}, GetParam() ? Thread::kIo : Thread::kHandler);
  struct Case {
    const char* request;
    size_t size;
    const char* content_length;  // nullptr: none expected
    bool chunked;
    bool body_sent;
  } cases[] = {
      {"GET /?0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0, "0", false, true},
      {"GET /?10 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10, "10", false, true},
      {"GET /?4000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 4000, "4000", false,
       true},  // still buffered
      {"GET /?100000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 100000, nullptr, true,
       true},
      // HTTP/1.0 has no chunking: the end of the connection ends the body.
      {"GET /?100000 HTTP/1.0\r\n\r\n", 100000, nullptr, false, true},
      {"HEAD /?100 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 100, "100", false, false},
      {"HEAD /?100000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 100000, nullptr, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = RawHttp(s.port(), c.request, seconds(10));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/plain");
    EXPECT_TRUE(r.HasHeader("date"));
    if (c.content_length) {
      EXPECT_EQ(r.Header("content-length"), c.content_length);
    } else {
      EXPECT_FALSE(r.HasHeader("content-length"));
    }
    EXPECT_EQ(r.Header("transfer-encoding"), c.chunked ? "chunked" : "");
    std::string raw_body = r.raw.substr(r.raw.find("\r\n\r\n") + 4);
    if (c.body_sent) {
      EXPECT_EQ(r.body, Pattern(c.size));
    } else {
      EXPECT_EQ(raw_body, "");
    }
  }
}

// What a common client makes of the framing: curl decodes the chunked and
// the close-delimited body, and reuses a keep-alive connection.
TEST(ServerTest, CurlReadsEveryFraming) {
  if (spacetally::testing::RunCommand("curl --version") != 0) GTEST_SKIP() << "curl not installed";
  LoopbackServer s(SizedBody);
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  for (const char* flags : {"--http1.1", "--http1.0"}) {
    SCOPED_TRACE(flags);
    std::string out;
    ASSERT_EQ(spacetally::testing::RunCommand(
                  std::string("curl -sS --max-time 10 ") + flags + " '" + base + "/?100000'", &out),
              0)
        << out;
    EXPECT_EQ(out, Pattern(100000));
  }
  std::string out;
  ASSERT_EQ(spacetally::testing::RunCommand(
                "curl -sS -v --max-time 10 '" + base + "/?10' '" + base + "/?20000'", &out),
            0)
      << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
}

TEST(ServerTest, StatusLinesAndHeaderSnapshot) {
  LoopbackServer s([](ResponseWriter& w, const Request& r) {
    if (r.path == "/teapot") {
      w.header().Set("X-Before", "1");
      w.WriteHeader(418);
      w.header().Set("X-After", "1");  // too late: the status was sent
      w.WriteHeader(500);              // ignored
      (void)w.Write("short and stout");
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_TRUE(w.Write("x")) << "204 carries no body";
    } else if (r.path == "/inject") {
      w.header().Set("X-Evil", "a\r\nSet-Cookie: b");
    } else {
      ReplyError(w, "rate limited", 429);
    }
  });
  auto teapot = Http(s.port(), "GET", "/teapot");
  EXPECT_EQ(teapot.raw.substr(0, teapot.raw.find("\r\n")), "HTTP/1.1 418 I'm a teapot");
  EXPECT_EQ(teapot.Header("x-before"), "1");
  EXPECT_FALSE(teapot.HasHeader("x-after"));
  EXPECT_EQ(teapot.body, "short and stout");

  auto nocontent = Http(s.port(), "GET", "/nocontent");
  EXPECT_EQ(nocontent.status, 204);
  EXPECT_FALSE(nocontent.HasHeader("content-length"));

  auto inject = Http(s.port(), "GET", "/inject");
  EXPECT_EQ(inject.status, 200);
  EXPECT_FALSE(inject.HasHeader("set-cookie"));

  auto limited = Http(s.port(), "GET", "/");
  EXPECT_EQ(limited.raw.substr(0, limited.raw.find("\r\n")), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(limited.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(limited.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(limited.body, "rate limited\n");
}

TEST(ServerTest, KeepAliveRules) {
  LoopbackServer s([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  struct Case {
    const char* request;
    bool keep;
    const char* connection;  // expected Connection field of the reply
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(s.port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("connection"), c.connection);
    if (c.keep) {
      ASSERT_TRUE(client.Send(c.request));
      EXPECT_EQ(client.ReadResponse().body, "ok");
    } else {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

// Requests that never reach the handler get a plain reply and a closed
// connection (RawHttp reads until the server closes).
TEST(ServerTest, BadRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  LoopbackServer s([&](ResponseWriter& w, const Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  std::string big_header =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 100, 'a') + "\r\n\r\n";
  std::string many_fields = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i)
    many_fields += "X-F" + std::to_string(i) + ": " + std::string(50, 'b') + "\r\n";
  many_fields += "\r\n";
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"missing version", "GET /\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"bad escape in target", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"one huge field", big_header, 431},
      {"many fields over 1 MiB", many_fields, 431},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n",
       413},
      // One field beyond what Beast's field container holds: refused, not thrown.
      {"64 KiB field value", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + Pattern(65534) + "\r\n\r\n",
       431},
      {"64 KiB field name", "GET / HTTP/1.1\r\nHost: x\r\n" + Pattern(65534) + ": v\r\n\r\n", 431},
      // Just past the line limit, after fields the parser took from the
      // first read (512 bytes) while this one was still coming.
      {"long field after short ones",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + Pattern(440) + "\r\nX-Long: " + Pattern(63995) +
           "\r\n\r\n",
       431},
      {"long chunk extension", chunked + "1;x=" + Pattern(40000) + "\r\na\r\n0\r\n\r\n", 413},
      {"long trailer", chunked + "0\r\nX-T: " + Pattern(40000) + "\r\n\r\n", 413},
      // RFC 9112 sections 3.2, 6.1 and 3.2.3.
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"two Host fields in 1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding under chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"authority form on GET", "GET example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // Refused on their first line, without waiting for a header block.
      {"HTTP/0.9", "GET /\r\n", 400},
      {"TLS ClientHello", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    // RawHttp reads until the server closes: one that kept the connection
    // would hold it to the timeout.
    auto r = RawHttp(s.port(), c.request, seconds(60));
    EXPECT_EQ(r.status, c.status);
    EXPECT_LT(steady_clock::now() - start, seconds(50)) << "connection was not closed";
    EXPECT_EQ(r.Header("connection"), "close");
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Http(s.port(), "GET", "/").body, "ok") << "server still serves";
}

// A header whose end comes in pieces, split anywhere in its last CRLFs, or
// after a long wait for more fields, is answered: the parser is not asked
// again until a blank line may have come, so every way for one to come
// must be seen.
TEST(ServerTest, HeaderEndArrivingInPieces) {
  LoopbackServer s([](ResponseWriter& w, const Request& r) {
    (void)w.Write(std::to_string(r.header.Get("X-Last").size()));
  });
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string fields;
  for (int i = 0; i < 20; ++i) fields += "X-F" + std::to_string(i) + ": " + Pattern(30000) + "\r\n";
  const std::vector<std::vector<std::string>> cases = {
      {head + "X-Last: 1", "\r\n\r\n"},
      {head + "X-Last: 1\r", "\n", "\r", "\n"},
      {head + "X-Last: 1\r\n", "\r", "\n"},
      {head + "X-Last: 1\r\n\r", "\n"},
      {head + "X-Last: 1", "\r\n", "\r\n"},
      // Several reads of fields first, the parser waiting for the end.
      {head, fields.substr(0, 300000), fields.substr(300000) + "X-Last: 1\r\n", "\r\n"},
      {head + fields + "X-Last: 1\r\n\r", "\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Client client(s.port());
    for (const std::string& piece : cases[i]) {
      ASSERT_TRUE(client.Send(piece));
      // Apart, so each piece is most likely a read of its own; pieces read
      // together must be answered the same, so nothing here waits on timing.
      std::this_thread::sleep_for(milliseconds(20));
    }
    auto r = client.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1");
  }
}

// Bodies (even on GET) are drained, unknown methods served, and pipelined
// requests answered in order even when the first handler is the slowest.
TEST(ServerTest, PipelinedRequestsWithBodiesInOrder) {
  LoopbackServer s([](ResponseWriter& w, const Request& r) {
    if (r.path == "/1") std::this_thread::sleep_for(milliseconds(30));
    (void)w.Write(r.method + " " + r.path);
  });
  Client client(s.port());
  std::string body(70000, 'x');
  ASSERT_TRUE(client.Send(
      "GET /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + body +
      "BREW /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
      "GET /3 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" +
      "GET /4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().body, "GET /1");
  EXPECT_EQ(client.ReadResponse().body, "BREW /2");
  auto third = client.ReadResponse();
  if (third.status == 100) third = client.ReadResponse();
  EXPECT_EQ(third.body, "GET /3");
  EXPECT_EQ(client.ReadResponse().body, "GET /4");
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerTest, ClientGoneWhileStreaming) {
  std::promise<std::pair<Error, Error>> result;
  LoopbackServer s([&](ResponseWriter& w, const Request& r) {
    if (r.path != "/stream") return (void)w.Write("ok");
    std::string chunk(64 << 10, 'z');
    Error first;
    for (int i = 0; i < 16384 && !first; ++i) first = w.Write(chunk);  // 1 GiB at most
    result.set_value({first, w.Write("more")});
  });
  {
    Client client(s.port());
    ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.Fill(seconds(5)));  // the response has started
  }                                        // the client goes away
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(seconds(20)), std::future_status::ready);
  auto [first, later] = future.get();
  EXPECT_TRUE(first);
  EXPECT_TRUE(later) << "every later write fails too";
  EXPECT_EQ(Http(s.port(), "GET", "/").body, "ok");
}

TEST(ServerTest, SlowHandlerDoesNotDelayOtherConnections) {
  OneShotEvent release;
  LoopbackServer s(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/slow") release.Wait();
        (void)w.Write(r.path);
      },
      {.handler_threads = 8});
  Client slow(s.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Several at once, so the handler threads must grow beyond one.
  std::vector<std::future<spacetally::testing::HttpResponse>> fast;
  for (int i = 0; i < 4; ++i) {
    fast.push_back(std::async(std::launch::async,
                              [&] { return Http(s.port(), "GET", "/fast", {}, seconds(5)); }));
  }
  for (auto& f : fast) EXPECT_EQ(f.get().body, "/fast");
  release.Close();
  EXPECT_EQ(slow.ReadResponse().body, "/slow");
}

TEST(ServerTest, ThousandIdleKeepAliveConnections) {
  LoopbackServer s([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<Client>(s.port());
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(c->ReadResponse().status, 200) << i;
    idle.push_back(std::move(c));
  }
  EXPECT_EQ(Http(s.port(), "GET", "/", {}, seconds(60)).body, "ok");
  // Threads do not grow with connections: test and serving threads, two I/O
  // threads, and the handler threads that back-to-back requests overlapped on
  // (waited for: one that has just ended may linger in the count).
  EXPECT_TRUE(ThreadCountSettlesAt(16)) << ThreadCount() << " threads";
  // The connections are alive, not closed behind the client's back.
  ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.back()->ReadResponse().body, "ok");
}

TEST(ServerTest, ShutdownClosesIdleAndFinishesInFlight) {
  OneShotEvent entered, release;
  LoopbackServer s([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/wait") {
      entered.Close();
      release.Wait();
    }
    (void)w.Write(r.path);
  });
  Client idle(s.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.ReadResponse().status, 200);
  Client connected_only(s.port());
  ASSERT_TRUE(connected_only.connected());
  Client busy(s.port());
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitUntil(steady_clock::now() + seconds(5)));

  auto shutdown = std::async(
      std::launch::async, [&] { return s.server().Shutdown(steady_clock::now() + seconds(10)); });
  // Serving ends at once, while the request is still in its handler.
  EXPECT_TRUE(Server::IsServerClosed(s.Join()));
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(connected_only.WaitClosed());
  EXPECT_FALSE(Client(s.port()).connected()) << "no longer accepting";
  EXPECT_EQ(shutdown.wait_for(milliseconds(50)), std::future_status::timeout)
      << "waits for the handler";

  release.Close();
  EXPECT_FALSE(shutdown.get());
  auto r = busy.ReadResponse();
  EXPECT_EQ(r.body, "/wait");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
}

TEST(ServerTest, ShutdownGivesUpAtTheDeadline) {
  OneShotEvent entered, release;
  LoopbackServer s([&](ResponseWriter& w, const Request&) {
    entered.Close();
    release.Wait();
    (void)w.Write("late");
  });
  Client busy(s.port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitUntil(steady_clock::now() + seconds(5)));
  auto start = steady_clock::now();
  Error err = s.server().Shutdown(start + milliseconds(200));
  auto took = steady_clock::now() - start;
  EXPECT_TRUE(Server::IsDeadlineExceeded(err));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, seconds(30)) << "the handler never returns: Shutdown gave up";
  EXPECT_TRUE(Server::IsServerClosed(s.Join()));
  release.Close();  // lets the fixture's server be destroyed
}

TEST(ServerTest, ShutdownBeforeServing) {
  Server server("127.0.0.1:" + std::to_string(spacetally::testing::FreePort()),
                [](ResponseWriter&, const Request&) {});
  EXPECT_FALSE(server.Shutdown(steady_clock::now() + seconds(1)));
  Error err = server.ListenAndServe();
  EXPECT_TRUE(Server::IsServerClosed(err));
  EXPECT_EQ(err.message(), "http: Server closed");
}

TEST(ServerTest, ListenAddresses) {
  auto hello = [](ResponseWriter& w, const Request&) { (void)w.Write("hi"); };
  LoopbackServer busy(hello);
  std::string port = std::to_string(busy.port());

  struct Bad {
    std::string address;
    std::string error;
  } bad[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"::1:" + port,
       "listen tcp ::1:" + port + ": address ::1:" + port + ": too many colons in address"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const Bad& b : bad) {
    Server server(b.address, hello);
    EXPECT_EQ(server.ListenAndServe().message(), b.error);
  }

  // Every form that should serve: all interfaces, a name, a bracketed literal.
  for (std::string host : {"", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    int p = spacetally::testing::FreePort();
    Server server(host + ":" + std::to_string(p), hello);
    Error result;
    std::thread t([&] { result = server.ListenAndServe(); });
    if (host == "[::1]") {
      // IPv6 loopback may be missing in a container; then only the error form is checked.
      std::this_thread::sleep_for(milliseconds(100));
      (void)server.Shutdown(steady_clock::now() + seconds(1));
      t.join();
      EXPECT_TRUE(Server::IsServerClosed(result) || result.message().find("listen tcp [::1]:") == 0)
          << result.message();
      continue;
    }
    EXPECT_TRUE(spacetally::testing::WaitForPort(p, seconds(5)));
    EXPECT_EQ(Http(p, "GET", "/").body, "hi");
    EXPECT_FALSE(server.Shutdown(steady_clock::now() + seconds(1)));
    t.join();
    EXPECT_TRUE(Server::IsServerClosed(result)) << result.message();
  }
}

int OpenFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(ServerTest, ThrowingHandlerClosesOnlyItsConnection) {
  LoopbackServer s([](ResponseWriter& w, const Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  Client client(s.port());
  ASSERT_TRUE(client.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(Http(s.port(), "GET", "/").body, "ok");
}

// On the I/O thread nothing has been sent when the handler throws, so the
// client learns what happened.
TEST(ServerTest, ThrowingHandlerOnTheIoThreadGets500) {
  LoopbackServer s(
      [](ResponseWriter& w, const Request& r) {
        if (r.path == "/throw") throw std::length_error("field value too large");
        (void)w.Write("ok");
      },
      {}, Thread::kIo);
  auto r = Http(s.port(), "GET", "/throw", {}, seconds(5));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(Http(s.port(), "GET", "/").body, "ok");
}

// Requests that hand their work to a handler thread share a bounded set;
// one beyond it gets 503 at once, and what needs no thread is answered
// while every handler thread is held.
TEST(ServerTest, BusyHandlerThreadsRefuseWith503) {
  OneShotEvent release;
  std::atomic<int> entered{0};
  LoopbackServer s(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path != "/slow") return (void)w.Write("fast");
        w.RunBlocking([&](ResponseWriter& bw) {
          ++entered;
          release.Wait();
          (void)bw.Write("slow");
        });
      },
      {.handler_threads = 2}, Thread::kIo);
  Client a(s.port()), b(s.port());
  ASSERT_TRUE(a.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  PollUntil([&] { return entered.load() >= 2; }, seconds(5), milliseconds(1));
  ASSERT_EQ(entered.load(), 2);

  auto refused = Http(s.port(), "GET", "/slow", {}, seconds(5));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 Service Unavailable");
  EXPECT_EQ(refused.Header("connection"), "close");
  EXPECT_EQ(Http(s.port(), "GET", "/fast", {}, seconds(5)).body, "fast");

  release.Close();
  EXPECT_EQ(a.ReadResponse().body, "slow");
  EXPECT_EQ(b.ReadResponse().body, "slow");
  // The slots are free again.
  Client c(s.port());
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "slow");
}

// The time limits, shortened: a connection that never begins a request, a
// header that never ends (408), and a response nobody reads, which must
// free its handler thread.
TEST(ServerTest, IdleHeaderAndWriteTimeLimits) {
  std::promise<Error> write_result;
  LoopbackServer s(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path != "/big") return (void)w.Write("ok");
        std::string chunk(64 << 10, 'z');
        Error err;
        for (int i = 0; i < 16384 && !err; ++i) err = w.Write(chunk);  // 1 GiB at most
        write_result.set_value(err);
      },
      {.handler_threads = 1,
       .idle_timeout = milliseconds(300),
       .header_timeout = milliseconds(300),
       .write_timeout = milliseconds(300)});

  Client idle(s.port());
  EXPECT_TRUE(idle.WaitClosed(seconds(20)));

  Client partial(s.port());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  auto r = partial.ReadResponse(false, seconds(20));
  EXPECT_EQ(r.status, 408) << r.raw;
  EXPECT_TRUE(partial.WaitClosed());

  // A kept-alive connection gets the idle limit again after its response.
  Client kept(s.port());
  ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(kept.ReadResponse().body, "ok");
  EXPECT_TRUE(kept.WaitClosed(seconds(20)));

  Client stuck(s.port());
  int small = 4096;
  ASSERT_EQ(::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(stuck.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto result = write_result.get_future();
  ASSERT_EQ(result.wait_for(seconds(60)), std::future_status::ready);
  Error err = result.get();
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("i/o timeout"), std::string::npos) << err.message();
  // The one handler thread comes free again once the handler has returned.
  EXPECT_TRUE(PollUntil([&] { return Http(s.port(), "GET", "/", {}, seconds(5)).body == "ok"; },
                        seconds(20), milliseconds(50)));
}

// Unfinished headers may hold request_memory together: past it the largest
// is refused with 431, and a small request still gets through.
TEST(ServerTest, RequestMemoryRefusesTheLargestHeader) {
  LoopbackServer s([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); },
                   {.request_memory = 4 << 20});
  std::string field = "X-F: " + std::string(50000, 'f') + "\r\n";
  std::vector<std::unique_ptr<Client>> big;
  for (int i = 0; i < 12; ++i) {
    big.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(big.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    // About 900 KB each, never finished; a refused one stops taking bytes.
    for (int j = 0; j < 18 && big.back()->Send(field); ++j) {
    }
  }
  // 12 x ~900 KB against 4 MiB: most must be refused, which may still be
  // on its way for the last ones.
  int refused = 0;
  PollUntil(
      [&] {
        for (auto it = big.begin(); it != big.end();) {
          auto r = (*it)->ReadResponse(false, milliseconds(20));
          if (r.status == 0) {
            ++it;
            continue;
          }
          if (r.status == 431) ++refused;
          it = big.erase(it);
        }
        return refused >= 6;
      },
      seconds(30), milliseconds(10));
  EXPECT_GE(refused, 6);
  EXPECT_EQ(Http(s.port(), "GET", "/", {}, seconds(5)).body, "ok");
}

// At max_connections a new client makes room by closing the connection that
// has waited longest for a request.
TEST(ServerTest, ConnectionLimitClosesTheLongestWaiting) {
  LoopbackServer s([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); },
                   {.max_connections = 4});
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(idle.back()->ReadResponse().status, 200);
  }
  // A connection waits again once the server has finished writing its
  // answer, which a loaded server may do after the client has read it: the
  // others answer once more, so the first has waited longest by far.
  for (size_t i = 1; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(idle[i]->ReadResponse().status, 200);
  }
  EXPECT_EQ(Http(s.port(), "GET", "/", {}, seconds(10)).body, "ok");
  EXPECT_TRUE(idle.front()->WaitClosed());
  // The newest ones were left alone.
  ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.back()->ReadResponse().body, "ok");
}

// RunWhenReady: requests waiting for something hold no handler thread, and
// are all answered when it comes, though only two threads may run; work
// that is not quick is refused with 503 and Retry-After when none is free.
TEST(ServerTest, WaitingRequestsHoldNoThread) {
  std::mutex mu;
  std::vector<ResponseWriter::Ready> waiting;
  OneShotEvent release;  // holds the long ones on their threads
  LoopbackServer s(
      [&](ResponseWriter& w, const Request& r) {
        const bool quick = r.path == "/quick";
        w.RunWhenReady(
            [&](ResponseWriter::Ready ready) {
              std::lock_guard lock(mu);
              waiting.push_back(std::move(ready));
            },
            [quick, &release](ResponseWriter& bw) {
              if (!quick) release.WaitUntil(steady_clock::now() + seconds(30));
              (void)bw.Write("done");
            });
      },
      {.handler_threads = 2}, Thread::kIo);
  const int threads = ThreadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(clients.back()->Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto count = [&] {
    std::lock_guard lock(mu);
    return waiting.size();
  };
  ASSERT_TRUE(PollUntil([&] { return count() == 40; }, seconds(20), milliseconds(2)));
  // No thread per waiting request (a thread just ended may linger in the
  // count for a moment).
  EXPECT_TRUE(ThreadCountSettlesAt(threads + 2)) << "waiting takes no thread: " << ThreadCount();
  {
    std::lock_guard lock(mu);
    for (auto& ready : waiting) ready(true);
    waiting.clear();
  }
  for (auto& c : clients) EXPECT_EQ(c->ReadResponse(false, seconds(30)).body, "done");

  // Three long ones at once on two threads: the third is refused.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(PollUntil([&] { return count() == 3; }, seconds(20), milliseconds(2)));
  {
    std::lock_guard lock(mu);
    for (auto& ready : waiting) ready(false);
    waiting.clear();
  }
  release.Close();
  int done = 0, refused = 0;
  for (auto& c : slow) {
    auto r = c->ReadResponse(false, seconds(30));
    if (r.body == "done") ++done;
    if (r.status == 503) {
      ++refused;
      EXPECT_EQ(r.Header("retry-after"), "10");
    }
  }
  // Two at most run at once; a thread that has just written its answer may
  // not have given its slot back yet, so more may be refused.
  EXPECT_GE(done, 1);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(done + refused, 3);
}

// The raw response without its Date line, which may differ by a second.
std::string WithoutDate(std::string raw) {
  const size_t at = raw.find("\r\nDate: ");
  if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
  return raw;
}

// A shared body goes out byte for byte as the same writes would, whichever
// thread writes it; from a handler thread it is sent by the I/O threads, so
// clients that never read it hold no handler thread; a client gone before
// its answer is ready is sent nothing and takes no thread.
TEST(ServerTest, SharedBodiesAreFramedAsWritesAndHoldNoThread) {
  auto big = std::make_shared<ResponseWriter::SharedBody>();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(big->Append(std::string(64 << 10, 'z')));  // 16 MiB
  std::atomic<int> ran{0};
  std::mutex mu;
  std::vector<ResponseWriter::Ready> waiting;
  auto handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/big") return (void)w.WriteShared(big);
    if (r.path == "/wait") {
      return w.RunWhenReady(
          [&](ResponseWriter::Ready ready) {
            std::lock_guard lock(mu);
            waiting.push_back(std::move(ready));
          },
          [&](ResponseWriter& bw) {
            ++ran;
            (void)bw.WriteShared(big);
          });
    }
    const size_t n = r.raw_query.empty() ? 0 : std::stoul(r.raw_query);
    auto body = std::make_shared<ResponseWriter::SharedBody>();
    const std::string bytes = Pattern(n);
    for (size_t i = 0; i < n; i += 1000)
      (void)body->Append(std::string_view(bytes).substr(i, 1000));
    w.header().Set("Content-Type", "text/plain");
    if (r.path == "/shared") return (void)w.WriteShared(body);
    for (size_t i = 0; i < n; i += 1000) (void)w.Write(std::string_view(bytes).substr(i, 1000));
  };
  for (Thread thread : {Thread::kHandler, Thread::kIo}) {
    LoopbackServer s(handler, {.handler_threads = 1}, thread);
    for (const char* request :
         {"GET {}?0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
          "GET {}?4000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
          "GET {}?100000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
          "GET {}?100000 HTTP/1.0\r\n\r\n",
          "HEAD {}?100000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
      std::string shared(request), written(request);
      shared.replace(shared.find("{}"), 2, "/shared");
      written.replace(written.find("{}"), 2, "/written");
      SCOPED_TRACE(shared);
      const auto a = RawHttp(s.port(), shared, seconds(10));
      const auto b = RawHttp(s.port(), written, seconds(10));
      ASSERT_EQ(a.status, 200);
      EXPECT_EQ(WithoutDate(a.raw), WithoutDate(b.raw));
    }
  }
  LoopbackServer s(handler, {.handler_threads = 1}, Thread::kHandler);
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<Client>(s.port()));
    int small = 4096;
    ASSERT_EQ(::setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(stuck.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Each reader holds the one body, not a copy, and the one handler
    // thread is free again for the next.
    ASSERT_TRUE(PollUntil([&] { return big.use_count() == i + 2; }, seconds(20), milliseconds(2)))
        << big.use_count();
  }
  // The one handler thread is free for the next request.
  EXPECT_EQ(Http(s.port(), "GET", "/written?10", {}, seconds(10)).body, Pattern(10));
  stuck.clear();
  EXPECT_TRUE(PollUntil([&] { return big.use_count() == 1; }, seconds(20), milliseconds(5)));

  LoopbackServer parked(handler, {.handler_threads = 1}, Thread::kIo);
  auto one_waiting = [&] {
    return PollUntil(
        [&] {
          std::lock_guard lock(mu);
          return waiting.size() == 1;
        },
        seconds(20), milliseconds(2));
  };
  auto release_waiting = [&] {
    std::lock_guard lock(mu);
    waiting.front()(true);
    waiting.clear();
  };
  {
    Client gone(parked.port());
    ASSERT_TRUE(gone.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(one_waiting());
  }
  release_waiting();
  Client after(parked.port());
  ASSERT_TRUE(after.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(one_waiting());
  release_waiting();  // it holds the connection, which must go before the server
  EXPECT_EQ(after.ReadResponse(false, seconds(30)).body.size(), size_t{16} << 20);
  EXPECT_EQ(ran.load(), 1) << "the client gone before its answer was ready got it";
}

// Tests create and destroy many servers: each must give back every thread
// and descriptor, connections included.
TEST(ServerTest, DestroyedServerLeavesNoThreadsOrFds) {
  int threads = ThreadCount();
  int fds = OpenFdCount();
  {
    // Clients outlive their servers, so the servers must close these
    // connections themselves.
    std::vector<std::unique_ptr<Client>> clients;
    for (int round = 0; round < 3; ++round) {
      LoopbackServer s([](ResponseWriter& w, const Request& r) { SizedBody(w, r); });
      for (const char* target : {"/?10", "/?100000"}) {
        auto c = std::make_unique<Client>(s.port());
        ASSERT_TRUE(c->Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(c->ReadResponse().status, 200);
        clients.push_back(std::move(c));
      }
      clients.push_back(std::make_unique<Client>(s.port()));  // connected, never asked
    }
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(seconds(1)));
  }
  EXPECT_TRUE(ThreadCountSettlesAt(threads)) << ThreadCount() << " > " << threads;
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST(HandlerPoolTest, GrowsOnDemandAndShrinksToIdleKeep) {
  int base = ThreadCount();
  {
    HandlerPool pool(/*max_threads=*/6, /*keep_idle=*/2, /*idle_time=*/milliseconds(20));
    OneShotEvent release;
    std::atomic<int> running{0};
    for (int i = 0; i < 6; ++i) {
      ASSERT_FALSE(pool.TryRun([&] {
        ++running;
        release.Wait();
      }));
    }
    // Every task runs at once: none waits behind a blocked one.
    PollUntil([&] { return running.load() >= 6; }, seconds(5), milliseconds(1));
    EXPECT_EQ(running.load(), 6);
    EXPECT_TRUE(HandlerPool::IsBusy(pool.TryRun([] {}))) << "a seventh has no slot";
    release.Close();
    EXPECT_TRUE(ThreadCountSettlesAt(base + 2));
    ASSERT_FALSE(pool.TryRun([] {}));  // reaps the threads that ended
  }
  EXPECT_TRUE(ThreadCountSettlesAt(base));
}

// One client's flood neither keeps the queue from others nor goes first:
// clients are served in turn, and a newcomer to a full queue takes the place
// of the newest check of the client holding the most.
TEST(CheckPoolTest, FairBetweenClients) {
  std::mutex mu;
  std::vector<std::string> ran, refused;
  auto note = [&](std::vector<std::string>& list, std::string name) {
    return [&mu, &list, name] {
      std::lock_guard lock(mu);
      list.push_back(name);
    };
  };
  auto taken = [&](const std::vector<std::string>& list) {
    std::lock_guard lock(mu);
    return list;
  };
  int base = ThreadCount();
  {
    CheckPool pool(/*threads=*/1, /*queue_limit=*/3, /*idle_time=*/milliseconds(20));
    OneShotEvent release, started;
    pool.Submit(
        "a",
        [&] {
          started.Close();
          release.Wait();
        },
        note(refused, "a0"));
    ASSERT_TRUE(started.WaitUntil(steady_clock::now() +
                                  seconds(20)));  // the one thread is busy from now on
    for (const char* name : {"a1", "a2", "a3"})
      pool.Submit("a", note(ran, name), note(refused, name));
    EXPECT_TRUE(taken(refused).empty()) << "the queue holds three";
    pool.Submit("b", note(ran, "b1"), note(refused, "b1"));
    pool.Submit("c", note(ran, "c1"), note(refused, "c1"));
    pool.Submit("d", note(ran, "d1"), note(refused, "d1"));
    pool.Submit("a", note(ran, "a4"), note(refused, "a4"));
    EXPECT_EQ(taken(refused), (std::vector<std::string>{"a3", "a2", "d1", "a4"}));
    EXPECT_EQ(pool.refused(), 4u);
    release.Close();
    EXPECT_TRUE(PollUntil([&] { return taken(ran).size() >= 3; }, seconds(20)));
    EXPECT_EQ(taken(ran), (std::vector<std::string>{"a1", "b1", "c1"}));
    EXPECT_TRUE(ThreadCountSettlesAt(base)) << "its thread ends when idle";
  }
  EXPECT_EQ(taken(ran).size(), 3u);
}

}  // namespace
}  // namespace spacetally::http
