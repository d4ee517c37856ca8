/*
 * Holds one shared snapshot of the web configuration, replaces it when a file behind it changes,
 * and applies it to requests. Load builds the first snapshot together with the stamps of its
 * files. ServerOptions hooks Current into new connections; Current compares fresh stamps with the
 * stored ones and goes through Build on a difference. Wrap never looks at the files and takes
 * whichever snapshot is in force when a request arrives. The mutex guards the snapshot pointer and
 * the stamps as a pair.
 */
#include "web/web.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <set>

#include "http/refusals.h"
#include "logger/logger.h"
#include "web/tls_context.h"

namespace spacetally::web {
namespace {

void Unauthorized(http::ResponseWriter& w) {
  w.header().Set("WWW-Authenticate", "Basic");
  http::ReplyError(w, "Unauthorized", 401);
}

}  // namespace

// The configuration file is listed first, and Load and Current count on that when they overwrite
// element 0. Unset TLS paths are left out, so the length varies with the configuration.
std::vector<WebConfigSource::FileStamp> WebConfigSource::Stamps(const std::string& path,
                                                                const WebConfig& config) {
  std::vector<FileStamp> stamps;
  for (const std::string* p :
       {&path, &config.tls.cert_file, &config.tls.key_file, &config.tls.client_ca_file}) {
    if (p->empty()) continue;
    FileStamp s;
    s.path = *p;
    struct stat st {};
    // A failed stat is recorded, not reported: a file that vanishes changes its stamp and triggers
    // one reload, while one that stays missing keeps comparing equal.
    if (::stat(p->c_str(), &st) != 0) {
      s.err = errno;
    } else {
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = st.st_size;
      // Nanoseconds tell apart two writes within one second: 5 s and 20 ns become 5'000'000'020.
      s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    stamps.push_back(std::move(s));
  }
  return stamps;
}

Result<std::shared_ptr<const WebConfigSource::Snapshot>> WebConfigSource::Build(
    const std::string& path, const std::shared_ptr<BasicAuth>& previous) {
  Result<WebConfig> config = ReadWebConfig(path);
  if (!config.ok()) return config.error();
  auto snap = std::make_shared<Snapshot>();
  snap->config = std::move(config).value();
  if (snap->config.tls.enabled()) {
    auto ctx = NewTlsContext(snap->config.tls);
    if (!ctx.ok()) return ctx.error().Wrap(path + ": tls_server_config.");
    snap->tls = std::move(ctx).value();
  }
  // The same users keep the remembered checks.
  if (previous && previous->users() == snap->config.users) {
    snap->auth = previous;
  } else {
    snap->auth = std::make_shared<BasicAuth>(snap->config.users);
    if (const std::set<int>& costs = snap->auth->costs(); costs.size() > 1) {
      logger::Warnf(
          "basic_auth_users: the bcrypt costs of the users differ ({}): a wrong password "
          "takes as long as its user's cost, so the time of a refusal tells users apart; "
          "hash every password with the same cost",
          fmt::join(costs, ", "));
    }
  }
  return std::shared_ptr<const Snapshot>(std::move(snap));
}

Result<std::shared_ptr<WebConfigSource>> WebConfigSource::Load(const std::string& path) {
  // Stamped before reading: a change during the read is seen next time.
  std::vector<FileStamp> before = Stamps(path, WebConfig{});
  auto snap = Build(path, nullptr);
  if (!snap.ok()) return snap.error();
  std::vector<FileStamp> stamps = Stamps(path, (*snap)->config);
  // The TLS file names are known only after the read, so the second pass stamps them; the
  // configuration file goes back to its earlier stamp.
  stamps[0] = before[0];
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<WebConfigSource> source(
      new WebConfigSource(path, (*snap)->tls != nullptr, *snap, std::move(stamps)));
  if ((*snap)->config.http2_given)
    logger::Infof("http_server_config.http2 has no effect: this server speaks HTTP/1.1 only");
  if (!source->tls_) logger::Infof("TLS is disabled.");
  return source;
}

std::shared_ptr<const WebConfigSource::Snapshot> WebConfigSource::Current() {
  MutexLock lock(mu_);
  std::vector<FileStamp> now = Stamps(path_, current_->config);
  if (now == stamps_) return current_;
  // Stored before building, so a broken file is read and logged once, not again for each
  // connection until it changes.
  stamps_ = now;
  // Built under the lock: connections arriving meanwhile wait for the new
  // configuration rather than all reading the file at once.
  auto snap = Build(path_, current_->auth);
  if (!snap.ok()) {
    logger::Errorf("Failed to reload web config: {}; the previous one stays in force",
                   snap.error().message());
    return current_;
  }
  // ServerOptions chose its hook from tls_, so a snapshot of the other kind must not come into
  // force.
  if (((*snap)->tls != nullptr) != tls_) {
    logger::Errorf(
        "Failed to reload web config: {}: turning HTTPS on or off needs a restart; "
        "the previous one stays in force",
        path_);
    return current_;
  }
  current_ = *snap;
  // The new configuration may name other TLS files, so the list is stamped afresh for it.
  stamps_ = Stamps(path_, current_->config);
  stamps_[0] = now[0];
  logger::Infof("Reloaded web config from: {}", path_);
  return current_;
}

http::Handler WebConfigSource::Wrap(http::Handler inner) {
  return [self = shared_from_this(), inner = std::move(inner)](http::ResponseWriter& w,
                                                               const http::Request& r) {
    std::shared_ptr<const Snapshot> snap;
    {
      MutexLock lock(self->mu_);
      snap = self->current_;
    }
    // Set before the credentials are looked at, so that 401 and 429 replies carry these headers
    // too.
    for (const auto& [name, value] : snap->config.headers) w.header().Set(name, value);
    if (!snap->auth->enabled()) return inner(w, r);
    std::string authorization = r.header.Get("Authorization");
    switch (snap->auth->Lookup(authorization)) {
      case BasicAuth::Verdict::kAccepted:
        return inner(w, r);
      case BasicAuth::Verdict::kRefused:
        return Unauthorized(w);
      case BasicAuth::Verdict::kUnknown:
        break;
    }
    w.RunCheck(
        [snap, &inner, &r, authorization]() -> std::function<void(http::ResponseWriter&)> {
          // The check returns the next step instead of answering itself: either the refusal or a
          // call of the inner handler.
          if (!snap->auth->Check(authorization)) return Unauthorized;
          return [&inner, &r](http::ResponseWriter& cw) { inner(cw, r); };
        },
        [self](http::ResponseWriter& cw) {
          // Not 401: the credentials may well be right, and a client told
          // they are wrong would ask its user again or give up. 429 tells it
          // to come back, as a rate limit does.
          self->checks_refused_.fetch_add(1, std::memory_order_relaxed);
          http::CountRefused(http::kRefusedAuthBusy);
          cw.header().Set("Retry-After", "1");
          http::ReplyError(cw, "Too Many Requests", 429);
        });
  };
}

http::ServerOptions WebConfigSource::ServerOptions(http::ServerOptions options) {
  auto self = shared_from_this();
  if (tls_) {
    // Fetching the context also performs the reload check; plain HTTP has no context to fetch and
    // calls Current for that check alone.
    options.tls_context = [self] { return self->Current()->tls; };
  } else {
    options.on_connection = [self] { (void)self->Current(); };
  }
  return options;
}

}  // namespace spacetally::web
