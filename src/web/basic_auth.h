// HTTP basic authentication against bcrypt hashes.
//
// bcrypt at the usual cost takes tens of milliseconds, so a successful check
// is remembered: a scraper that sends the same credentials every 15 s pays
// for bcrypt once. The memory holds a salted SHA-256 of user, password and
// hash, never the password itself, and is bounded. Thread-safe.
//
// What can be told without bcrypt (no credentials, a malformed header, a
// remembered success) is told by Lookup at once; only Check runs bcrypt.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace spacetally::web {

class BasicAuth final {
 public:
  // `users` maps user names to bcrypt hashes, already checked for their form.
  explicit BasicAuth(std::map<std::string, std::string> users);
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  bool enabled() const { return !users_.empty(); }
  const std::map<std::string, std::string>& users() const { return users_; }
  // The bcrypt costs of the users' hashes, each once.
  const std::set<int>& costs() const { return costs_; }

  // What can be said of the value of an Authorization header without bcrypt.
  enum class Verdict {
    kAccepted,  // a remembered success, or no users configured
    kRefused,   // no credentials, a malformed header, a NUL byte
    kUnknown,   // only Check can tell
  };
  Verdict Lookup(std::string_view authorization);

  // Whether the value of an Authorization header carries a user and password
  // that match. A user or password holding a NUL byte never matches: bcrypt
  // would stop reading there. An unknown user costs what a wrong password of
  // the costliest user does (its hash is checked and the result ignored), so
  // the time taken does not tell which names exist. A bcrypt run unless the
  // success is remembered: it may block for tens to hundreds of milliseconds.
  bool Check(std::string_view authorization);

  // How many successful checks are remembered now.
  size_t remembered();

  // How many successful checks are remembered at most.
  static constexpr size_t kCacheSize = 256;

 private:
  using Key = std::array<unsigned char, 32>;
  Verdict Verify(std::string_view authorization, bool run_bcrypt);
  Key CacheKey(std::string_view user, std::string_view password, std::string_view hash) const;

  // Constant after construction.
  const std::map<std::string, std::string> users_;
  std::set<int> costs_;
  // What an unknown user is checked against: the costliest user's hash.
  std::string decoy_;
  std::array<unsigned char, 16> salt_{};

  Mutex mu_;
  std::set<Key> cache_ GUARDED_BY(mu_);
  std::deque<Key> order_ GUARDED_BY(mu_);  // oldest first, for eviction
};

// Whether `password` matches the bcrypt `hash`, compared in constant time.
bool BcryptMatches(std::string_view password, const std::string& hash);

// The cost of a hash of the form "$2y$10$...", or -1.
int BcryptCost(std::string_view hash);

}  // namespace spacetally::web
