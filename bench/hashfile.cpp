// hash_file (SHA-256 and BLAKE3 in one pass) on a 1 GiB file, against
// `openssl dgst -sha256` alone and against `sha256sum` followed by `b3sum`.
// The file is read once beforehand so that every run hashes from the page
// cache. Each figure is the best of several runs. Usage: bench_hashfile [MiB]
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "node/artifacts.hpp"

namespace fs = std::filesystem;
namespace art = kilnet::node::artifacts;

namespace {

constexpr int kRuns = 5;

// Returns the fastest of kRuns calls in seconds. Starting at 1e99 lets the first run always
// replace it, and taking the minimum rather than a median drops runs slowed by other load on the
// machine.
double best_of(const std::function<void()>& f) {
  double best = 1e99;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// Any nonzero shell status, including a tool that is not installed, prints the command and ends
// the whole benchmark with status 1.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Gathers all of the command's output and returns the text before the first space or newline. For
// sha256sum or b3sum output of the form "<digest>  <path>", that is the digest alone. When popen
// fails or nothing is printed, the result is an empty string.
std::string first_word(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out.substr(0, out.find_first_of(" \n"));
}

// ru_maxrss is the process's peak resident size, in KiB on Linux. A difference of two peaks
// therefore shows only growth above the earlier high-water mark; memory that stays below it reads
// as 0.
long max_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // The size is given in MiB. strtoull returns 0 for text that is not a number, which writes an
  // empty file.
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path file = dir / "blob";

  {
    // Incompressible-looking content, written in 1 MiB pieces.
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    FILE* f = std::fopen(file.c_str(), "wb");
    // Each block is 1 << 17 eight-byte words, which is 1 MiB, so mib passes write mib MiB; the
    // default of 1024 gives 1 GiB.
    for (uint64_t m = 0; m < mib; ++m) {
      for (auto& w : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x;
      }
      std::fwrite(block.data(), 8, block.size(), f);
    }
    std::fclose(f);
  }
  // The path is wrapped in single quotes for the shell. The template above holds no quote
  // character, so nothing needs escaping.
  std::string q = "'";
  q += file.string();
  q += '\'';
  sh("cat " + q + " > /dev/null");  // into the page cache

  const long rss_before = max_rss_kib();
  art::Digests d;
  // d keeps the last run's digests so they can be checked against the tools at the end.
  const double ours = best_of([&] {
    auto r = art::hash_file(file);
    if (!r) {
      std::fprintf(stderr, "hash_file: %s\n", r.error().c_str());
      std::exit(1);
    }
    d = *r;
  });
  const long rss_growth = max_rss_kib() - rss_before;

  const double openssl = best_of([&] { sh("openssl dgst -sha256 " + q + " > /dev/null"); });
  const double both = best_of([&] { sh("sha256sum " + q + " > /dev/null && b3sum " + q + " > /dev/null"); });
  const double b3_one = best_of([&] { sh("b3sum --num-threads 1 " + q + " > /dev/null"); });
  // Plain cat shows the cost of reading the cached file alone, the floor under every hashing
  // figure.
  const double cat = best_of([&] { sh("cat " + q + " > /dev/null"); });

  // The match holds only if Digests stores each digest as the same text the tools print.
  const bool same = d.sha256 == first_word("sha256sum " + q) && d.blake3 == first_word("b3sum " + q);

  std::printf("file: %llu MiB; best of %d runs; digests %s sha256sum/b3sum\n",
              static_cast<unsigned long long>(mib), kRuns, same ? "equal to" : "DIFFER FROM");
  std::printf("  cat (read only)              %7.3f s\n", cat);
  std::printf("  openssl dgst -sha256         %7.3f s\n", openssl);
  std::printf("  b3sum --num-threads 1        %7.3f s\n", b3_one);
  std::printf("  sha256sum + b3sum            %7.3f s\n", both);
  std::printf("  hash_file (SHA-256 + BLAKE3) %7.3f s  (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("  ratio hash_file / openssl            %.2fx (goal <= 1.30x)\n", ours / openssl);
  std::printf("  ratio hash_file / sha256sum + b3sum  %.2fx\n", ours / both);
  std::printf("  peak RSS growth during hash_file     %ld KiB\n", rss_growth);

  std::error_code ec;
  fs::remove_all(dir, ec);
  // A digest mismatch makes the exit status 1, so a script can detect it.
  return same ? 0 : 1;
}
