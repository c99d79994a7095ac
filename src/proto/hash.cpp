/*
 * Computes BLAKE3 and SHA-256 digests as lowercase hex. The Blake3 and Sha256 classes hash input
 * fed in pieces, and blake3_hex and sha256_hex hash one buffer. Each class keeps its library state
 * in a private State behind a pointer, so the header includes neither library.
 */
#include "proto/hash.hpp"

#include <blake3.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kilnet::proto {
namespace {

// Writes the high nibble first, so byte 0xA7 becomes "a7" and n bytes give 2n characters.
std::string to_hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

}  // namespace

struct Blake3::State {
  blake3_hasher h;
};

Blake3::Blake3() : s_(std::make_unique<State>()) { blake3_hasher_init(&s_->h); }
Blake3::~Blake3() = default;
void Blake3::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
void Blake3::update(const void* data, size_t len) { blake3_hasher_update(&s_->h, data, len); }
std::string Blake3::hex() const {
  unsigned char out[BLAKE3_OUT_LEN];
  // BLAKE3 finalisation reads the hasher without changing it, which is what lets hex() be const.
  blake3_hasher_finalize(&s_->h, out, sizeof out);
  return to_hex(out, sizeof out);
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  // If init fails after the context was allocated, the throw still destroys s_, and the State
  // destructor frees the context.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot initialise SHA-256");
}
Sha256::~Sha256() = default;
void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
void Sha256::update(const void* data, size_t len) { EVP_DigestUpdate(s_->ctx, data, len); }
std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-256, n comes back as 32, which gives the 64 hex digits.
  EVP_DigestFinal_ex(s_->ctx, out, &n);
  return to_hex(out, n);
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace kilnet::proto
