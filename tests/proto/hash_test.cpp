/*
 * Checks the BLAKE3 and SHA-256 helpers: one-shot hex digests of "" and "abc" against fixed
 * values, and incremental Blake3 and Sha256 objects fed in pieces against the one-shot digest of
 * the same data.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/hash.hpp"

using namespace kilnet::proto;

TEST(Hash, KnownVectors) {
  struct Case { std::string in, b3, sha; };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blake3_hex(c.in), c.b3) << c.in;
    EXPECT_EQ(sha256_hex(c.in), c.sha) << c.in;
  }
}

TEST(Hash, IncrementalEqualsOneShotAcrossChunkBoundaries) {
  // 1 MiB + 3 bytes crosses BLAKE3's 1 KiB chunks and SIMD batch sizes.
  std::string data(1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  Blake3 b;
  Sha256 s;
  // Pieces of 4093 bytes fall across internal block boundaries; the last one is shorter because
  // substr stops at the end.
  for (size_t off = 0; off < data.size(); off += 4093) {
    auto part = std::string_view(data).substr(off, 4093);
    b.update(part);
    s.update(part);
  }
  EXPECT_EQ(b.hex(), blake3_hex(data));
  EXPECT_EQ(s.hex(), sha256_hex(data));
}
