/*
 * Checks HTTP Basic credentials against a map of user names to bcrypt hashes, and remembers
 * accepted ones so that bcrypt need not run again for each request. A header is decoded, split at
 * its first colon and turned into a salted SHA-256 key, which is looked up in the cache. On a
 * miss, one entry point reports that the answer is unknown, while the other runs bcrypt and stores
 * a success. The mutex guards the cache and its insertion order, and is not held while bcrypt
 * runs.
 */
#include "web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

#include "base/strings.h"

namespace spacetally::web {
namespace {

// Only `s` is lowered, so `prefix` must be given in lower case.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// "Basic <base64 of user:password>"; nothing when malformed.
std::optional<std::string> DecodeCredentials(std::string_view header) {
  if (!StartsWithIgnoreCase(header, "basic ")) return std::nullopt;
  std::string_view b64 = header.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  // Padded base64 comes in groups of four; the upper bound limits the decoded text to 6144 bytes.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 8192) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so these are cut off: "YTo=" decodes to n = 3,
  // pad is 1, and the two bytes "a:" remain.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// The stored hash also serves as the setting, giving crypt_rn the salt and cost to repeat.
bool BcryptMatches(std::string_view password, const std::string& hash) {
  // crypt_data is 32 KiB: on the heap, not on a handler thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // CRYPTO_memcmp needs equal lengths, hence the size test first. `out` points into `data`, so the
  // comparison must precede the wipe below.
  bool match = out != nullptr && std::string_view(out).size() == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return match;
}

// Reads the two cost digits, so "$2b$12$..." gives 12; a hash not laid out this way gives -1.
int BcryptCost(std::string_view hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[3] != '$' || hash[6] != '$' || !IsDigit(hash[4]) ||
      !IsDigit(hash[5]))
    return -1;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  int costliest = -1;
  for (const auto& [user, hash] : users_) {
    int cost = BcryptCost(hash);
    costs_.insert(cost);
    // The decoy ends up as the hash with the highest cost; among equals, the first in map order
    // stays.
    if (cost > costliest) {
      costliest = cost;
      decoy_ = hash;
    }
  }
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    // Without randomness the key is still a hash of the secret, only unsalted.
    salt_.fill(0);
  }
}

BasicAuth::Key BasicAuth::CacheKey(std::string_view user, std::string_view password,
                                   std::string_view hash) const {
  Key key{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const unsigned char sep = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(md.get(), salt_.data(), salt_.size());
  // Lengths first, so no two different triples give the same input.
  for (std::string_view part : {user, password, hash}) {
    uint64_t len = part.size();
    EVP_DigestUpdate(md.get(), &len, sizeof len);
    EVP_DigestUpdate(md.get(), part.data(), part.size());
    EVP_DigestUpdate(md.get(), &sep, 1);
  }
  EVP_DigestFinal_ex(md.get(), key.data(), nullptr);
  return key;
}

size_t BasicAuth::remembered() {
  MutexLock lock(mu_);
  return cache_.size();
}

// Never runs bcrypt: kUnknown means that only Check can settle these credentials.
BasicAuth::Verdict BasicAuth::Lookup(std::string_view authorization) {
  return Verify(authorization, false);
}

bool BasicAuth::Check(std::string_view authorization) {
  return Verify(authorization, true) == Verdict::kAccepted;
}

BasicAuth::Verdict BasicAuth::Verify(std::string_view authorization, bool run_bcrypt) {
  if (users_.empty()) return Verdict::kAccepted;
  std::optional<std::string> credentials = DecodeCredentials(authorization);
  if (!credentials) return Verdict::kRefused;
  size_t colon = credentials->find(':');
  // bcrypt reads the password up to a NUL byte: past it, any bytes would do,
  // and each variant would be remembered apart.
  if (colon == std::string::npos || credentials->find('\0') != std::string::npos) {
    OPENSSL_cleanse(credentials->data(), credentials->size());
    return Verdict::kRefused;
  }
  std::string_view user = std::string_view(*credentials).substr(0, colon);
  std::string_view password = std::string_view(*credentials).substr(colon + 1);

  auto it = users_.find(std::string(user));
  const bool known = it != users_.end();
  // An unknown name is checked against the costliest hash, as a quick refusal would reveal which
  // names exist.
  const std::string& hash = known ? it->second : decoy_;
  Key key = CacheKey(user, password, hash);
  Verdict verdict = Verdict::kUnknown;
  {
    MutexLock lock(mu_);
    if (known && cache_.contains(key)) verdict = Verdict::kAccepted;
  }
  if (verdict == Verdict::kUnknown && run_bcrypt) {
    // Run for an unknown user too, and the result then ignored.
    bool ok = BcryptMatches(password, hash) && known;
    verdict = ok ? Verdict::kAccepted : Verdict::kRefused;
    if (ok) {
      MutexLock lock(mu_);
      // Two threads may verify the same credentials at once; only the first insert extends order_,
      // which keeps it in step with cache_. The oldest insertion is evicted first, however
      // recently it was used.
      if (cache_.insert(key).second) {
        order_.push_back(key);
        if (order_.size() > kCacheSize) {
          cache_.erase(order_.front());
          order_.pop_front();
        }
      }
    }
  }
  // `user` and `password` are views into this buffer, so it is wiped only after their last use.
  OPENSSL_cleanse(credentials->data(), credentials->size());
  return verdict;
}

}  // namespace spacetally::web
