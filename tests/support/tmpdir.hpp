#pragma once
// A temporary folder for a test, gone with everything in it at scope end.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kilnet::test {

namespace fs = std::filesystem;

// /tmp/kn.XXXXXX: short, so that sockets inside it stay within the length
// a socket path may have.
class TmpDir {
 public:
  TmpDir() {
    char buf[] = "/tmp/kn.XXXXXX";
    if (!::mkdtemp(buf)) throw std::runtime_error("mkdtemp failed");
    path_ = buf;
  }
  ~TmpDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TmpDir(const TmpDir&) = delete;
  TmpDir& operator=(const TmpDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

}  // namespace kilnet::test
