#pragma once
// BLAKE3 and SHA-256 digests as lowercase hex.
#include <memory>
#include <string>
#include <string_view>

namespace kilnet::proto {

std::string blake3_hex(std::string_view bytes);  // 64 hex digits
std::string sha256_hex(std::string_view bytes);  // 64 hex digits

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  void update(std::string_view bytes);
  void update(const void* data, size_t len);
  std::string hex() const;  // 64 hex digits; the hasher stays usable
 private:
  struct State;
  std::unique_ptr<State> s_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(const void* data, size_t len);
  std::string hex();  // 64 hex digits; finishes the hasher
 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kilnet::proto
