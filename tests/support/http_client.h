// A raw loopback client: keeps one connection open across requests, which
// the one-request helpers of support.h cannot.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fd.h"
#include "support.h"

namespace spacetally::testing {

// Reads one complete response from `pending`, calling `fill` to append more
// (false on EOF, error or timeout): Content-Length or chunked framing, or up
// to EOF otherwise. What follows the response stays in `pending`, for the
// next one on the same connection. Returns status 0 when none arrived. For
// any transport: a plain socket (Client below) or a TLS session.
template <typename Fill>
HttpResponse ReadResponseFrom(std::string& pending, bool head, Fill&& fill) {
  while (true) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto parsed = ParseHttpResponse(pending.substr(0, end + 4), true);
      size_t total = std::string::npos;
      if (head || parsed.status / 100 == 1 || parsed.status == 304 || parsed.status == 204) {
        total = end + 4;
      } else if (parsed.HasHeader("content-length")) {
        total = end + 4 + std::stoul(parsed.Header("content-length"));
      } else if (parsed.Header("transfer-encoding") == "chunked") {
        size_t term = pending.find("\r\n0\r\n\r\n", end);
        if (term == std::string::npos && pending.compare(end + 4, 5, "0\r\n\r\n") == 0)
          term = end + 4 - 2;
        if (term != std::string::npos) total = term + 7;
      }
      if (total != std::string::npos && pending.size() >= total) {
        auto r = ParseHttpResponse(pending.substr(0, total), head);
        pending.erase(0, total);
        return r;
      }
    }
    if (!fill()) {
      // Close-delimited body, or nothing at all.
      if (pending.find("\r\n\r\n") == std::string::npos) return {};
      auto r = ParseHttpResponse(pending, head);
      pending.clear();
      return r;
    }
  }
}

class Client final {
 public:
  // `source`, when given, is the loopback address to connect from
  // ("127.0.0.2"), so that one test can be several clients.
  explicit Client(int port, const char* source = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  void Close() { fd_.reset(); }

  bool Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads up to `want` more bytes into the pending input; false on EOF,
  // error or timeout.
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Reads one complete response (see ReadResponseFrom). Returns status 0
  // when none arrived in time.
  HttpResponse ReadResponse(bool head = false,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return ReadResponseFrom(pending_, head, [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      return left.count() > 0 && Fill(left);
    });
  }

  // True when the server closed the connection (EOF) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace spacetally::testing
