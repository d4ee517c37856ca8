/*
 * Computes a keyed 64-bit hash and makes keys for it. The key seeds four words of state, the text
 * is mixed in eight bytes at a time, and extra rounds follow before the words fold into one. The
 * key maker falls back on the same hash when the kernel gives no random bytes.
 */
#include "base/siphash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstring>

namespace spacetally {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

uint64_t LoadLittle(const char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return m;
}

}  // namespace

uint64_t SipHash24(const SipKey& key, std::string_view data) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.Absorb(LoadLittle(data.data() + i, 8));
  // At most seven bytes are left, so the top byte is free for the length modulo 256: a ten-byte
  // text puts two bytes in the low 16 bits and 10 in the top byte.
  s.Absorb(LoadLittle(data.data() + whole, data.size() - whole) |
           (static_cast<uint64_t>(data.size()) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey RandomSipKey() {
  SipKey key;
  // GRND_NONBLOCK makes this fail rather than wait while the kernel's pool is not yet ready, early
  // in boot.
  if (::getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) return key;
  timespec real{}, mono{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const SipKey seed{static_cast<uint64_t>(real.tv_nsec) << 32 ^ static_cast<uint64_t>(::getpid()),
                    static_cast<uint64_t>(mono.tv_nsec) ^ static_cast<uint64_t>(real.tv_sec)};
  key.k0 = SipHash24(seed, "k0");
  key.k1 = SipHash24(seed, "k1");
  return key;
}

}  // namespace spacetally
