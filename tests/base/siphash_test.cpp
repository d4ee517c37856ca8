/*
 * Checks SipHash24 against fixed outputs under a known key, then checks that two keys drawn by
 * RandomSipKey differ and give different hashes for the same name.
 */
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace spacetally {
namespace {

TEST(SipHashTest, GivesThePublishedValues) {
  // The reference key 00..0f, and messages 00, 01, ... of each length.
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  EXPECT_EQ(SipHash24(key, message), 0x726fdb47dd0e0e31ULL);
  // Fifteen bytes make one whole eight-byte block and a seven-byte tail.
  for (char c = 0; c < 15; ++c) message.push_back(c);
  EXPECT_EQ(SipHash24(key, message), 0xa129ca6149be45e5ULL);
}

TEST(SipHashTest, KeysFromTheKernelDiffer) {
  const SipKey a = RandomSipKey();
  const SipKey b = RandomSipKey();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  EXPECT_NE(SipHash24(a, "name"), SipHash24(b, "name"));
}

}  // namespace
}  // namespace spacetally
