// SipHash-2-4: a 64-bit hash under a secret 128-bit key. Where a kept hash
// stands for a name that outside users choose (file names), a keyed hash
// keeps them from making two names collide on purpose.
#pragma once

#include <cstdint>
#include <string_view>

namespace spacetally {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

uint64_t SipHash24(const SipKey& key, std::string_view data);

// A key from the kernel's random source (getrandom), or, should that fail,
// from the clocks and the process id: still unknown outside the process.
SipKey RandomSipKey();

}  // namespace spacetally
