// HTTP basic authentication against bcrypt hashes.
//
// bcrypt at the usual cost takes tens of milliseconds, so a successful check
// is remembered: a scraper that sends the same credentials every 15 s pays
// for bcrypt once. The memory holds a salted SHA-256 of user, password and
// hash, never the password itself, and is bounded. Thread-safe.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace spacetally::web {

class BasicAuth final {
 public:
  // `users` maps user names to bcrypt hashes, already checked for their form.
  explicit BasicAuth(std::map<std::string, std::string> users);
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  bool enabled() const { return !users_.empty(); }
  const std::map<std::string, std::string>& users() const { return users_; }

  // Whether the value of an Authorization header carries a user and password
  // that match. An unknown user costs as much as a wrong password: a bcrypt
  // run unless the success is remembered, so it may block for tens of
  // milliseconds.
  bool Check(std::string_view authorization);

  // Whether these credentials are a remembered success: true means Check
  // would say yes at once, false that it needs bcrypt (or would say no).
  bool Remembered(std::string_view authorization);

  // How many successful checks are remembered now.
  size_t remembered();

  // How many successful checks are remembered at most.
  static constexpr size_t kCacheSize = 256;

 private:
  using Key = std::array<unsigned char, 32>;
  bool Verify(std::string_view authorization, bool run_bcrypt);
  Key CacheKey(std::string_view user, std::string_view password, std::string_view hash) const;

  // Constant after construction.
  const std::map<std::string, std::string> users_;
  std::array<unsigned char, 16> salt_{};

  std::mutex mu_;
  std::set<Key> cache_;    // guarded by mu_
  std::deque<Key> order_;  // guarded by mu_: oldest first, for eviction
};

// Whether `password` matches the bcrypt `hash`, compared in constant time.
bool BcryptMatches(std::string_view password, const std::string& hash);

}  // namespace spacetally::web
