#pragma once
// Whether a test can run cargo. cargo may be absent, or a rustup shim that
// finds no toolchain once the test's HOME has replaced the developer's: the
// test then skips with the reason rather than failing.
#include <optional>
#include <string>

#include "support/gitrepo.hpp"

namespace kilnet::test {

// Why cargo cannot run under this test's environment; nothing when it can.
inline std::optional<std::string> cargo_unusable() {
  ShOut r = sh("cargo --version 2>&1");
  if (r.code == 0) return std::nullopt;
  if (r.code == 127) return "cargo is not installed";
  std::string first = r.out.substr(0, r.out.find('\n'));
  return "cargo does not run under the test's HOME (exit " + std::to_string(r.code) + (first.empty() ? "" : ": " + first) +
         ")";
}

}  // namespace kilnet::test
