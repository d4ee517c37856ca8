// The web configuration in force: HTTPS, response headers and basic auth for
// every route of the HTTP server.
//
// Read at start; afterwards the file (and the certificate, key and CA files
// it names) is checked before each new connection and read again when its
// modification time, size or identity changed, so a renewed certificate
// needs no restart. A file that no longer reads or decodes is logged and the
// last good configuration keeps serving. Connections keep the configuration
// they started with. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "http/http.h"
#include "web/basic_auth.h"
#include "web/config.h"

namespace boost::asio::ssl {
class context;
}

namespace spacetally::web {

class WebConfigSource final : public std::enable_shared_from_this<WebConfigSource> {
 public:
  // One decoded configuration with what was built from it.
  struct Snapshot {
    WebConfig config;
    std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
    std::shared_ptr<BasicAuth> auth;                 // never null
  };

  // Reads the file; an unreadable or malformed file, certificate or key is an
  // error naming the problem.
  [[nodiscard]] static Result<std::shared_ptr<WebConfigSource>> Load(const std::string& path);

  // Whether the server speaks HTTPS. Fixed at start: turning HTTPS on or off
  // takes a restart.
  bool tls() const { return tls_; }

  // The configuration for a new connection, read again first if its files
  // changed.
  std::shared_ptr<const Snapshot> Current();

  // Wraps the server's handler: sets the configured headers on every
  // response, then lets through only requests with valid credentials when
  // users are configured (401 with "WWW-Authenticate: Basic" otherwise).
  // Missing or malformed credentials and remembered successes are answered
  // at once; a check that needs bcrypt runs on the server's check threads
  // (ResponseWriter::RunCheck), never on an I/O thread nor a handler thread,
  // and gets 429 with "Retry-After: 1" when they have no room for it.
  http::Handler Wrap(http::Handler inner);

  // Credential checks refused for lack of room since the start.
  uint64_t checks_refused() const { return checks_refused_.load(std::memory_order_relaxed); }

  // `options` with the per-connection hooks that keep the configuration
  // current and, with HTTPS, hand each connection its TLS context.
  http::ServerOptions ServerOptions(http::ServerOptions options = {});

 private:
  struct FileStamp {
    std::string path;
    int err = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  WebConfigSource(std::string path, bool tls, std::shared_ptr<const Snapshot> current,
                  std::vector<FileStamp> stamps)
      : path_(std::move(path)),
        tls_(tls),
        current_(std::move(current)),
        stamps_(std::move(stamps)) {}
  static Result<std::shared_ptr<const Snapshot>> Build(const std::string& path,
                                                       const std::shared_ptr<BasicAuth>& previous);
  static std::vector<FileStamp> Stamps(const std::string& path, const WebConfig& config);

  // Constant after construction.
  const std::string path_;
  const bool tls_;

  std::atomic<uint64_t> checks_refused_{0};

  mutable Mutex mu_;
  std::shared_ptr<const Snapshot> current_ GUARDED_BY(mu_);
  std::vector<FileStamp> stamps_ GUARDED_BY(mu_);  // of the files last read
};

}  // namespace spacetally::web
