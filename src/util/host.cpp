/*
 * Finds the user's home folder, shortens and expands "~" paths, measures free space and gives the
 * machine's short name. tilde compares paths component by component, so "/home/a/" and
 * "/home//a/./b" both lie under "/home/a", but "/home/ab" does not. Its output passes through
 * lossy_utf8, so any path can be shown.
 */
#include "util/host.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/utf8.hpp"

namespace kilnet::util {

namespace {

// Path components the way a person reads them: repeated separators, "."
// parts and a trailing separator do not count; the root is one component.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  // The loop runs up to i == size so a part after the last slash is taken. "/a//./b/" gives "/",
  // "a", "b": empty parts are skipped, and "." is kept only as the first component.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

}  // namespace

fs::path home(const EnvLookup& env) {
  if (auto h = env("HOME")) return fs::path(*h);
  if (auto h = env("USERPROFILE")) return fs::path(*h);
  return fs::path("/");
}

std::string tilde(const fs::path& path) {
  std::string h = home().string();
  std::string p = path.string();
  // An empty home would make every path look like it lies under it.
  if (!h.empty()) {
    auto hc = components(h);
    auto pc = components(p);
    if (pc.size() >= hc.size() && std::equal(hc.begin(), hc.end(), pc.begin())) {
      if (pc.size() == hc.size()) return "~";
      std::string rest;
      for (size_t i = hc.size(); i < pc.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += pc[i];
      }
      return lossy_utf8("~/" + rest);
    }
  }
  return lossy_utf8(p);
}

fs::path expand(std::string_view text, const EnvLookup& env) {
  if (text == "~") return home(env);
  if (text.starts_with("~/")) return home(env) / fs::path(std::string(text.substr(2)));
  return fs::path(std::string(text));
}

std::optional<double> free_gib(const fs::path& path) {
  std::string p = path.string();
  // c_str would cut the path at an embedded NUL and measure another path, so such a path is
  // refused.
  if (p.find('\0') != std::string::npos) return std::nullopt;
  fs::path cur = path;
  for (;;) {
    if (cur.empty()) return std::nullopt;
    struct stat st{};
    // A path that does not exist yet is measured on its closest existing ancestor. The parent of
    // "/" is "/", which ends the climb. A relative path that runs out of parents becomes empty.
    if (::stat(cur.c_str(), &st) == 0) break;
    fs::path parent = cur.parent_path();
    if (parent == cur) return std::nullopt;
    cur = parent;
  }
  struct statvfs vfs{};
  if (::statvfs(cur.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; 1073741824 is
  // 2^30 bytes.
  return static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1073741824.0;
}

std::string hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) == 0) {
    size_t len = strnlen(buf, sizeof buf);
    std::string name = lossy_utf8(std::string_view(buf, len));
    // substr with npos keeps the whole name when it has no dot; a name that starts with a dot
    // becomes empty and falls through.
    name = name.substr(0, name.find('.'));
    if (!name.empty()) return name;
  }
  if (auto c = process_env()("COMPUTERNAME"); c && valid_utf8(*c)) return *c;
  return "localhost";
}

}  // namespace kilnet::util
