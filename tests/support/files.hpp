#pragma once
// Whole files read and written the plain way, to set up and check what the
// code under test reads and writes.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kilnet::test {

namespace fs = std::filesystem;

// Every byte of the file; "" when it cannot be read.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's bytes, making its folders first.
inline void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o << bytes;
}

// A script its owner can run (rwxr--r--).
inline void write_script(const fs::path& p, std::string_view body) {
  write_file(p, body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace kilnet::test
