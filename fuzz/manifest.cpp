// Package.swift manifests, read by the masking text scan.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apple/reads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kilnet::apple::manifest_paths(text);
  return 0;
}
