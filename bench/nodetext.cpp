// What a node's text costs the requester: CPU time of this process for
// 100 MB of ordinary build output lines through fan-out's prefixed lines
// and through the agent's standard-error echo, and for one 100 MB line
// that never ends, beside `cat` moving the same bytes. Lines go to
// /dev/null. Figures are medians of a few runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remote/prefix.hpp"
#include "support/gitrepo.hpp"
#include "transport/transport.hpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBytes = 100u << 20;
constexpr int kRuns = 5;

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median_of(const std::function<double()>& one) {
  std::vector<double> v;
  for (int i = 0; i < kRuns; ++i) v.push_back(one());
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ordinary output: lines of 40 to 160 bytes.
std::string ordinary_lines() {
  std::string s;
  s.reserve(kBytes + 256);
  for (size_t i = 0; s.size() < kBytes; ++i)
    s += fmt::format("   Compiling crate-{} v0.{}.{} (/src/crates/{}){}\n", i, i % 13, i % 7, i,
                     std::string(i % 120, '.'));
  s.resize(kBytes);
  s.back() = '\n';
  return s;
}

// The bytes fed to fan-out's sink as data frames bring them (256 KiB).
double prefix_sink(const std::string& bytes) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const double before = cpu_ms(RUSAGE_SELF);
  {
    kilnet::remote::PrefixSink s("n1", 2, std::make_shared<kilnet::remote::OutputLock>(), null, null);
    for (size_t at = 0; at < bytes.size(); at += 256 * 1024)
      s.out(std::string_view(bytes).substr(at, std::min<size_t>(256 * 1024, bytes.size() - at)));
    s.flush();
  }
  ::close(null);
  return cpu_ms(RUSAGE_SELF) - before;
}

// An agent whose standard error carries the file; the echo goes to
// /dev/null. Only this process's CPU counts, not the agent's.
double stderr_echo(const fs::path& agent) {
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const double before = cpu_ms(RUSAGE_SELF);
  double took = 0;
  {
    kilnet::transport::LocalTransport t("n1", agent);
    ::dup2(null, 2);
    auto c = t.open();
    if (c) {
      c->diag.wait_finished(std::chrono::hours(1));
      took = cpu_ms(RUSAGE_SELF) - before;
      c->child.wait_timeout(std::chrono::seconds(60));
    }
    ::dup2(saved, 2);
  }
  ::close(null);
  ::close(saved);
  return took;
}

double cat_of(const fs::path& file) {
  const double before = cpu_ms(RUSAGE_CHILDREN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return cpu_ms(RUSAGE_CHILDREN) - before;
}

}  // namespace

int main(int argc, char** argv) {
  // "--long" also sends the endless line (slow without the cut).
  const bool long_line = argc > 1 && std::string(argv[1]) == "--long";
  kilnet::test::TmpDir dir;
  const std::string lines = ordinary_lines();
  kilnet::test::write_file(dir / "lines.txt", lines);
  kilnet::test::write_script(dir / "agent-lines", "#!/bin/sh\nexec cat " + kilnet::test::quote((dir / "lines.txt").string()) +
                                                " >&2\n");
  const double cat_ms = median_of([&] { return cat_of(dir / "lines.txt"); });
  fmt::print("100 MB of ordinary lines, requester CPU (median of {}):\n", kRuns);
  fmt::print("  cat (reference)             {:8.1f} ms\n", cat_ms);
  const double fan = median_of([&] { return prefix_sink(lines); });
  fmt::print("  fan-out prefixed lines      {:8.1f} ms  ({:.2f}x cat)\n", fan, fan / cat_ms);
  const double echo = median_of([&] { return stderr_echo(dir / "agent-lines"); });
  fmt::print("  agent stderr echo           {:8.1f} ms  ({:.2f}x cat)\n", echo, echo / cat_ms);
  if (long_line) {
    const std::string one(kBytes, 'x');
    kilnet::test::write_script(dir / "agent-long", "#!/bin/sh\nhead -c " + std::to_string(kBytes) +
                                                 " /dev/zero | tr '\\0' x >&2\n");
    fmt::print("one 100 MB line without a newline, requester CPU:\n");
    fmt::print("  fan-out prefixed lines      {:8.1f} ms\n", prefix_sink(one));
    fmt::print("  agent stderr echo           {:8.1f} ms\n", stderr_echo(dir / "agent-long"));
  }
  return 0;
}
