// Prefixed fan-out output over real pipes: whole lines behind the padded
// name, pending tails and flush, notes, test counts read from both streams,
// lines of concurrent writers that never mix; and the closing table.
#include "remote/prefix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "support/capture.hpp"
#include "transport/transport.hpp"

using namespace kilnet::remote;
namespace proto = kilnet::proto;

namespace {

using kilnet::test::Capture;

TEST(PrefixSink, WholeLinesNowTailOnFlushOutFirst) {
  Capture out, err;
  PrefixSink s("lo", 4, std::make_shared<OutputLock>(), out.fd(), err.fd());
  s.err("e1");
  s.out("a\nb");
  s.out("");
  s.err("\n\ne2");
  s.flush();
  s.flush();  // nothing left: writes nothing
  EXPECT_EQ(out.take(), "[lo  ] a\n[lo  ] b\n");
  EXPECT_EQ(err.take(), "[lo  ] e1\n[lo  ] \n[lo  ] e2\n");
}

TEST(PrefixSink, NoteGoesToStandardErrorBehindThePrefix) {
  Capture out, err;
  PrefixSink s("mac", 3, std::make_shared<OutputLock>(), out.fd(), err.fd());
  s.note("queued: 1 ahead");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(err.take(), "[mac] kilnet: queued: 1 ahead\n");
  EXPECT_FALSE(s.inherit_ok());
}

TEST(PrefixSink, PaddingToTheWidestNameNeverCuts) {
  auto lock = std::make_shared<OutputLock>();
  EXPECT_EQ(PrefixSink("abc", 13, lock).prefix(), "[abc          ] ");  // ten blanks
  EXPECT_EQ(PrefixSink("linux-builder", 13, lock).prefix(), "[linux-builder] ");
  EXPECT_EQ(PrefixSink("a-longer-name", 4, lock).prefix(), "[a-longer-name] ");
  // Widths count characters: "é" is two bytes and one column.
  EXPECT_EQ(PrefixSink("é", 3, lock).prefix(), "[é  ] ");
}

TEST(PrefixSink, TestCountsFromBothStreamsSplitAcrossChunks) {
  Capture out, err;
  PrefixSink s("n", 1, std::make_shared<OutputLock>(), out.fd(), err.fd());
  s.err("test result: ok. 4 pas");
  s.out("unrelated output\n");
  s.err("sed; 1 failed; 2 ignored; 0 measured; 0 filtered out\n");
  s.flush();
  auto t = s.tests.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (proto::TestSummary{4, 1, 2, "cargo"}));
}

// Several nodes write at once, both streams, in chunks that split lines
// anywhere: every line arrives whole, behind its own node's prefix, and each
// node's lines keep their order on each stream.
TEST(PrefixSink, ConcurrentWritersNeverMixLines) {
  Capture out, err;
  auto lock = std::make_shared<OutputLock>();
  const std::vector<std::string> names = {"here", "lo", "lo2", "linux-builder"};
  constexpr int kLines = 400;
  auto text = [](const std::string& name, const char* stream, int i) {
    return name + " " + stream + " " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x');
  };
  std::vector<std::thread> threads;
  for (size_t k = 0; k < names.size(); ++k) {
    threads.emplace_back([&, k] {
      PrefixSink s(names[k], 13, lock, out.fd(), err.fd());
      std::string o, e;
      for (int i = 0; i < kLines; ++i) {
        o += text(names[k], "out", i) + "\n";
        e += text(names[k], "err", i) + "\n";
      }
      std::mt19937 rng(static_cast<unsigned>(k));
      size_t po = 0, pe = 0;
      while (po < o.size() || pe < e.size()) {
        bool to_out = pe == e.size() || (po < o.size() && rng() % 2 == 0);
        std::string& all = to_out ? o : e;
        size_t& pos = to_out ? po : pe;
        size_t n = std::min<size_t>(1 + rng() % 50, all.size() - pos);
        if (to_out)
          s.out(std::string_view(all).substr(pos, n));
        else
          s.err(std::string_view(all).substr(pos, n));
        pos += n;
      }
      s.flush();
    });
  }
  for (auto& t : threads) t.join();
  auto check = [&](const std::string& captured, const char* stream) {
    std::map<std::string, int> next;
    std::istringstream in(captured);
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
      ASSERT_GE(line.size(), 16u) << line;
      std::string name = line.substr(1, line.find_first_of(" ]") - 1);
      ASSERT_NE(std::find(names.begin(), names.end(), name), names.end()) << line;
      ASSERT_EQ(line, "[" + name + std::string(13 - name.size(), ' ') + "] " + text(name, stream, next[name]++));
    }
    EXPECT_EQ(count, names.size() * kLines);
  };
  check(out.take(), "out");
  check(err.take(), "err");
}

// A build's long line passes whole: written on in pieces as it comes (the
// sink holds at most MAX_LINE of it), the prefix only before the first
// piece; a line of exactly MAX_LINE and the lines after a long one are
// plain lines.
TEST(PrefixSink, ALongLineGoesOnWholeInPieces) {
  Capture out, err;
  PrefixSink s("n", 1, std::make_shared<OutputLock>(), out.fd(), err.fd());
  const size_t limit = kilnet::transport::MAX_LINE;
  s.out("before\n");
  // 3 MiB without a newline, in pieces of every size.
  std::mt19937 rng(7);
  size_t sent = 0;
  while (sent < (3u << 20)) {
    const size_t n = 1 + rng() % 70000;
    s.out(std::string(n, 'x'));
    sent += n;
  }
  s.out("x\nafter\n" + std::string(limit, 'w') + "\n");
  s.err(std::string(limit + 1, 'e'));
  s.flush();
  EXPECT_EQ(out.take(), "[n] before\n[n] " + std::string(sent + 1, 'x') + "\n[n] after\n[n] " +
                                      std::string(limit, 'w') + "\n");
  EXPECT_EQ(err.take(), "[n] " + std::string(limit + 1, 'e') + "\n");
}

// The first piece of a long line is out before the line ends: a node that
// never ends its line is shown, not kept in memory.
TEST(PrefixSink, ALongLineIsWrittenBeforeItEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  {
    PrefixSink s("n", 1, std::make_shared<OutputLock>(), fds[1], fds[1]);
    s.out(std::string(3 * kilnet::transport::MAX_LINE, 'x'));
    std::string got(4 * kilnet::transport::MAX_LINE, '\0');
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    // Two whole pieces; the third waits for more of its line.
    EXPECT_EQ(got, "[n] " + std::string(2 * kilnet::transport::MAX_LINE, 'x'));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// While one sink's long line is unfinished, a line written to the same
// place ends it first, and the long line goes on behind its prefix again;
// written elsewhere it leaves the long line alone. A character is never
// split across such a break.
TEST(PrefixSink, ALineBetweenThePiecesOfALongOneNeverMixesWithIt) {
  const size_t limit = kilnet::transport::MAX_LINE;
  const std::string x(limit, 'x');
  struct Case {
    const char* what;
    bool one_place;  // both streams reach one pipe
    std::function<void(PrefixSink& a, PrefixSink& b)> steps;
    std::string want_out, want_err;
  };
  const std::vector<Case> cases = {
      {"another node's line on the same stream", false,
       [&](PrefixSink& a, PrefixSink& b) {
         a.out(x + "yy");
         b.out("b line\n");
         a.out("zz\n");
       },
       "[a] " + x + "\n[b] b line\n[a] yyzz\n", ""},
      {"another node's line on another stream elsewhere", false,
       [&](PrefixSink& a, PrefixSink& b) {
         a.out(x + "yy");
         b.err("b line\n");
         b.note("n");
         a.out("zz\n");
       },
       "[a] " + x + "yyzz\n", "[b] b line\n[b] kilnet: n\n"},
      {"the same node's other stream into the same place", true,
       [&](PrefixSink& a, PrefixSink&) {
         a.out(x + "yy");
         a.err("e\n");
         a.out("zz\n");
       },
       "[a] " + x + "\n[a] e\n[a] yyzz\n", ""},
      {"a note of the same node", true,
       [&](PrefixSink& a, PrefixSink&) {
         a.err(x);
         a.err("y");
         a.note("queued");
         a.err("z\n");
       },
       "[a] " + x + "\n[a] kilnet: queued\n[a] yz\n", ""},
      {"the break comes where the long line's piece ended", false,
       [&](PrefixSink& a, PrefixSink& b) {
         a.out(std::string(limit - 1, 'x') + "\xC3\xA9" + "tail");
         b.out("b\n");
         a.flush();
       },
       "[a] " + std::string(limit - 1, 'x') + "\n[b] b\n[a] \xC3\xA9tail\n", ""},
  };
  for (const auto& c : cases) {
    Capture out, err;
    const int err_fd = c.one_place ? out.fd() : err.fd();
    auto lock = std::make_shared<OutputLock>();
    {
      PrefixSink a("a", 1, lock, out.fd(), err_fd), b("b", 1, lock, out.fd(), err_fd);
      c.steps(a, b);
      a.flush();
      b.flush();
    }
    EXPECT_EQ(out.take(), c.want_out) << c.what;
    EXPECT_EQ(err.take(), c.want_err) << c.what;
  }
}

// ---- summary_table

proto::JobResult result(int32_t code, uint64_t ms) {
  proto::JobResult r;
  r.code = code;
  r.duration_ms = ms;
  return r;
}

TEST(SummaryTable, RowsAndTexts) {
  const std::string head4 = "node  result         time  tests                         artifacts\n";
  auto with_all = result(2, 75'000);
  with_all.tests = proto::TestSummary{10, 1, 0, "cargo"};
  with_all.artifacts = {{"app", 3, "", ""}, {"lib", 4, "", ""}};
  with_all.out_dir = "out/lo";
  with_all.missing = {"target/app.dSYM", "target/x"};
  auto no_dir = result(0, 999);
  no_dir.artifacts = {{"a", 1, "", ""}};
  struct Case {
    const char* what;
    std::vector<FanoutRow> rows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no rows: the header alone, node padded to 4", {}, head4},
      {"ok without tests or artifacts", {{"lo", result(0, 1500)}}, head4 + "lo    ok               1s  -                             -\n"},
      {"failed with tests, artifacts and missing lines",
       {{"linux", with_all}},
       "node   result         time  tests                         artifacts\n"
       "linux  FAILED(2)     1m15s  10 passed, 1 failed           2 → out/lo\n"
       "       missing: target/app.dSYM\n"
       "       missing: target/x\n"},
      {"artifacts without an output folder", {{"lo", no_dir}}, head4 + "lo    ok               0s  -                             1 → \n"},
      {"an error: ERROR, a dash for the time, the text in the tests column",
       {{"dead", std::string("cannot reach dead: connection refused")}},
       head4 + "dead  ERROR             -  cannot reach dead: connection refused\n"},
      {"a long error is clipped to 160 characters",
       {{"dead", std::string(200, 'e')}},
       head4 + "dead  ERROR             -  " + std::string(159, 'e') + "…\n"},
      {"a value longer than its column pushes the rest right",
       {{"n", result(-1, 0)}, {"node-with-a-long-name", result(130, 0)}},
       "node                   result         time  tests                         artifacts\n"
       "n                      FAILED(-1)       0s  -                             -\n"
       "node-with-a-long-name  FAILED(130)       0s  -                             -\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_table(c.rows), c.want) << c.what;
}

}  // namespace
