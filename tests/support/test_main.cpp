// The main of every test executable. ctest runs each test in a process of
// its own, so what this sets up is per test:
//
// - The caller's state is out of reach: every KILNET_* variable is cleared
//   and HOME and the XDG folders point into a fresh folder, removed at the
//   end. A developer who uses kilnet has KILNET_STATE_DIR or a config of
//   their own; the suite must neither depend on them nor write into them.
// - Nothing the test starts outlives it: the tests run in a child of this
//   process, which is a child subreaper, so every process the test leaves
//   behind (however it detached) becomes this process's child and is killed
//   once the test has ended. Should this process itself be killed, the
//   test process dies with it. How the system does both is in
//   support/platform_*.cpp.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "support/platform.hpp"

namespace {

// Variables that would carry the caller's own state into a test.
bool callers_own(const std::string& name) {
  static const char* const prefixes[] = {"KILNET_", "XDG_", "GIT_", "CARGO_", "RUSTUP_"};
  for (const char* p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  static const char* const names[] = {"CARGO", "RUSTC", "RUSTC_WRAPPER", "SSH_AUTH_SOCK", "DEVELOPER_DIR"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

std::string make_home() {
  std::filesystem::path tmp = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t && std::strlen(t) < 40) tmp = t;
  std::string tmpl = (tmp / "knt.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "test main: cannot make a home folder in %s: %s\n", tmp.c_str(), std::strerror(errno));
    ::_exit(70);
  }
  return tmpl;
}

// A rustup-managed cargo finds its toolchains under the caller's home; they
// are installed programs, not state, and are only read: point rustup there
// so the cargo tests run instead of skipping.
std::string callers_toolchains() {
  if (const char* r = std::getenv("RUSTUP_HOME"); r && *r) return r;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(home) / ".rustup";
  return std::filesystem::is_directory(dir / "toolchains", ec) ? dir.string() : std::string();
}

void isolate(const std::string& root) {
  const std::string toolchains = callers_toolchains();
  std::vector<std::string> drop;
  for (char* const* e = kilnet::platform::environment(); *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (callers_own(name)) drop.push_back(name);
  }
  for (const auto& n : drop) ::unsetenv(n.c_str());
  const std::string home = root + "/home";
  const std::pair<const char*, std::string> dirs[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_STATE_HOME", home + "/.local/state"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_RUNTIME_DIR", root + "/run"},
  };
  for (const auto& [name, path] : dirs) {
    std::filesystem::create_directories(path);
    ::setenv(name, path.c_str(), 1);
  }
  ::chmod((root + "/run").c_str(), 0700);
  if (!toolchains.empty()) ::setenv("RUSTUP_HOME", toolchains.c_str(), 1);
}

std::string command_of(pid_t pid) {
  const std::string s = kilnet::test::command_line(pid);
  return s.size() > 200 ? s.substr(0, 200) + "…" : s;
}

// Kills whatever the test left: orphans come to this process, so killing
// its children and waiting for each of them reaches every generation.
void kill_leftovers() {
  bool told = false;
  for (;;) {
    int st;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
    const auto left = kilnet::test::own_children();
    if (left.empty()) return;
    for (pid_t p : left) {
      if (!told) {
        std::fprintf(stderr, "test main: killing what the test left running:\n");
        told = true;
      }
      std::fprintf(stderr, "  pid %d: %s\n", static_cast<int>(p), command_of(p).c_str());
      ::kill(p, SIGKILL);
    }
    for (pid_t p : left)
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
  }
}

pid_t tests_pid = 0;

void forward(int sig) {
  if (tests_pid > 0) ::kill(tests_pid, sig);
}

int run_tests(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = make_home();
  isolate(root);
  const pid_t guard = ::getpid();
  // Every test program leads a process group of its own. ctest starts them
  // all in its group, where a test that leaves a stopped process behind can
  // get the whole group orphaned: the kernel then hangs up on every member,
  // the other programs' children included.
  (void)::setpgid(0, 0);
  if (!kilnet::test::adopt_orphans(true)) {
    std::fprintf(stderr, "test main: cannot become a subreaper: %s\n", std::strerror(errno));
    return 70;
  }
  tests_pid = ::fork();
  if (tests_pid < 0) {
    std::fprintf(stderr, "test main: cannot fork: %s\n", std::strerror(errno));
    return 70;
  }
  if (tests_pid == 0) {
    kilnet::test::adopt_orphans(false);
    kilnet::test::die_with_parent(SIGKILL);
    if (::getppid() != guard) ::_exit(70);
    std::exit(run_tests(argc, argv));
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, forward);
  // Out of ctest's group, Ctrl-C at ctest's terminal no longer reaches the
  // tests: ctest's end does.
  kilnet::test::die_with_parent(SIGTERM);
  if (::getppid() == 1) forward(SIGTERM);

  int status = 0;
  for (;;) {
    int st;
    const pid_t p = ::waitpid(-1, &st, 0);
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) {
      status = W_EXITCODE(70, 0);
      break;
    }
    if (p == tests_pid) {
      status = st;
      break;
    }
  }
  tests_pid = 0;
  kill_leftovers();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 70;
}
