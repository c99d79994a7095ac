// Display helpers, times, home paths, atomic writes and capped logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "util/files.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "support/envvar.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"

namespace util = kilnet::util;
using kilnet::test::EnvGuard;
using kilnet::test::read_file;
using kilnet::test::write_file;
using kilnet::test::TmpDir;
namespace fs = std::filesystem;

namespace {

// Lists the names in a folder, sorted, so tests can check that no scratch file was left beside a
// target.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------- text

TEST(HumanMs, Table) {
  struct {
    uint64_t ms;
    const char* want;
  } cases[] = {{0, "0s"},           {999, "0s"},         {59999, "59s"},        {60000, "1m00s"},
               {187000, "3m07s"},   {3599999, "59m59s"}, {3600000, "1h00m"},    {7500000, "2h05m"},
               {360000000, "100h00m"}};
  // Partial seconds are dropped, not rounded: 999 ms is 0s and 59999 is 59s. Under an hour the
  // text shows minutes and two-digit seconds. From an hour on it shows hours and two-digit
  // minutes, and hours go past 99.
  for (auto& c : cases) EXPECT_EQ(util::human_ms(c.ms), c.want) << c.ms;
}

TEST(LimitText, WholeSecondsOrMilliseconds) {
  using std::chrono::milliseconds;
  // Exact multiples of 1000 ms print as seconds and anything else as milliseconds; zero counts as
  // whole seconds.
  EXPECT_EQ(util::limit_text(milliseconds(60'000)), "60s");
  EXPECT_EQ(util::limit_text(milliseconds(0)), "0s");
  EXPECT_EQ(util::limit_text(milliseconds(2500)), "2500ms");
  EXPECT_EQ(util::limit_text(milliseconds(300)), "300ms");
}

TEST(Clip, Table) {
  struct {
    const char* in;
    size_t n;
    const char* want;
  } cases[] = {
      {"abcdef", 4, "abc\u2026"}, {"abcd", 4, "abcd"},     {"ab", 0, "\u2026"},     {"", 0, ""},
      {"ab", 1, "\u2026"},        {"ab", 2, "ab"},         {"h\u00e9llo", 3, "h\u00e9\u2026"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},     {"a\xff" "bc", 3, "a\uFFFD\u2026"},
  };
  // clip keeps at most n characters, putting an ellipsis in place of the last one when the text is
  // cut. Even n = 0 gives the ellipsis, which is why the bound is max(n, 1). Characters are
  // counted, not bytes, so three two-byte é fit n = 3, and an invalid byte becomes U+FFFD first.
  for (auto& c : cases) {
    EXPECT_EQ(util::clip(c.in, c.n), c.want) << c.in << " " << c.n;
    EXPECT_LE(util::char_count(util::clip(c.in, c.n)), std::max<size_t>(c.n, 1));
  }
}

TEST(ValidId, Table) {
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},       {".", false},        {"..", false},         {"a/b", false},
      {"a b", false},    {std::string(81, 'a'), false},               {"caf\u00e9", false},
      {"...", true},     {"-x", true},        {"A_b.c", true},       {std::string(80, 'a'), true},
      {"k1-2-abcd", true}, {std::string("a\0b", 3), false},
  };
  // The accepted rows use only letters, digits, dot, dash and underscore. Space, slash, NUL and
  // non-ASCII text are rejected, as are "." and ".." and anything longer than 80. Three dots and a
  // leading dash pass.
  for (auto& c : cases) EXPECT_EQ(util::valid_id(c.in), c.want) << c.in;
}

TEST(SanitizeId, Table) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"..a b/\u00e9..", "a_b__"},
      {"...", "x"},
      {"", "x"},
      {std::string(100, 'n'), std::string(48, 'n')},
      {"ok.name-1_2", "ok.name-1_2"},
      {"\xff\xfe", "__"},
      {"\xe2\x82", "_"},  // a cut-off character is one character
      {"\U0001F600x", "_x"},
      {"." + std::string(60, 'b'), std::string(48, 'b')},
  };
  for (auto& c : cases) {
    // Each disallowed character becomes one underscore, counting one per decoding step: the emoji
    // gives one underscore, and two bad bytes give two. Dots are dropped at both ends, the result
    // is cut to 48, and an empty result becomes "x". Whatever comes out must pass valid_id.
    std::string got = util::sanitize_id(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(util::valid_id(got)) << got;
  }
}

TEST(UtcStamp, Table) {
  struct {
    uint64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {1700000000000, "2023-11-14 22:13:20Z"},
      {1700000000999, "2023-11-14 22:13:20Z"},
      {951782400000, "2000-02-29 00:00:00Z"},
      {951868799000, "2000-02-29 23:59:59Z"},
      {4107542400000, "2100-03-01 00:00:00Z"},
      {253402300799000, "9999-12-31 23:59:59Z"},
  };
  // The rows cover the epoch, the 2000 leap day at both ends and 1 March 2100, which follows a
  // February with no leap day. They also cover the last second of 9999. Milliseconds are dropped,
  // not rounded.
  for (auto& c : cases) EXPECT_EQ(util::utc_stamp(c.ms), c.want) << c.ms;
  // The far end of the range still gives a date rather than trapping.
  EXPECT_FALSE(util::utc_stamp(std::numeric_limits<uint64_t>::max()).empty());
}

// ---------------------------------------------------------------- home and ~

TEST(Home, Fallbacks) {
  using O = std::optional<std::string>;
  struct {
    O home, profile;
    std::string want;
  } cases[] = {
      {"/h/me", "/p", "/h/me"},
      {"", "/p", ""},  // set but empty still counts
      {std::nullopt, "/p", "/p"},
      {std::nullopt, std::nullopt, "/"},
  };
  for (auto& c : cases) {
    // EnvGuard sets or unsets HOME and USERPROFILE for one row. HOME wins whenever it is set, even
    // when empty, and USERPROFILE counts only when HOME is unset. With neither set, home() is the
    // root.
    EnvGuard env{{"HOME", c.home}, {"USERPROFILE", c.profile}};
    EXPECT_EQ(util::home(), fs::path(c.want));
  }
}

TEST(Expand, Table) {
  EnvGuard env{{"HOME", "/h/me"}};
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"~", "/h/me"},   {"~/x", "/h/me/x"}, {"~/", "/h/me/"}, {"~x", "~x"},
      {"a~/b", "a~/b"}, {"/abs", "/abs"},   {"~//etc", "/etc"}, {"", ""},
  };
  // Only a leading ~ on its own or followed by a slash expands; "~x" and a ~ later in the path
  // stay literal. "~//etc" becomes /etc, not a path under home.
  for (auto& c : cases) EXPECT_EQ(util::expand(c.in), fs::path(c.want)) << c.in;
}

TEST(Tilde, Table) {
  EnvGuard env{{"HOME", "/Users/a"}};
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/Users/a", "~"},       {"/Users/a/", "~"},        {"/Users/a/x/y", "~/x/y"},
      {"/Users/ab", "/Users/ab"}, {"/Users", "/Users"},   {"/Users//a/./k", "~/k"},
      {"rel/x", "rel/x"},      {"/Users/a/\xff", "~/\uFFFD"},
  };
  // Matching is by whole components, so /Users/ab is not under /Users/a. The doubled slash and "."
  // are folded before comparing, and invalid bytes show as U+FFFD.
  for (auto& c : cases) EXPECT_EQ(util::tilde(c.in), c.want) << c.in;
}

// Text from elsewhere in a line of kilnet's own: nothing that moves the
// cursor, rings, sets titles or ends the line survives; quotes, backslashes
// and non-ASCII letters stay as they are.
TEST(Escaped, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain \"text\" \\ ok", "plain \"text\" \\ ok"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"\x1b]0;title\x07" "after", "\\u{1b}]0;title\\u{7}after"},
      {"\x1b[2J\t\x7f", "\\u{1b}[2J\\t\\u{7f}"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"c1 \xC2\x9B" "31m", "c1 \\u{9b}31m"},
      {"bad \xFF utf8 \xC3\xA4", "bad \xEF\xBF\xBD utf8 \xC3\xA4"},
      {"", ""},
      // Bidirectional controls reorder what a terminal shows: "build ok
      // <RLO>1 tixe<PDF> done" reads as "... exit 1 ...".
      {"build ok \u202e1 tixe\u202c done", "build ok \\u{202e}1 tixe\\u{202c} done"},
      {"\u202a\u202b\u202d\u2066\u2067\u2068\u2069", "\\u{202a}\\u{202b}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"marks \u200e\u200f\u061c", "marks \\u{200e}\\u{200f}\\u{61c}"},
      // Their neighbours, and right-to-left letters themselves, stay.
      {"\u2029\u202f\u2065\u206a \u05d0\u0627 \u200d", "\u2029\u202f\u2065\u206a \u05d0\u0627 \u200d"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::escaped(c.in), c.want) << c.in;
  // quoted wraps the escaped text in double quotes, so bidirectional controls stay escaped there
  // too.
  EXPECT_EQ(util::quoted("a\u202eb"), "\"a\\u{202e}b\"");
}

TEST(Tilde, EmptyHomeMatchesNothing) {
  EnvGuard env{{"HOME", ""}};
  // An empty HOME must not act as a prefix of every path, nor turn a relative path into one under
  // home.
  EXPECT_EQ(util::tilde("/etc/x"), "/etc/x");
  EXPECT_EQ(util::tilde("rel"), "rel");
}

// ---------------------------------------------------------------- system

TEST(FreeGib, NearestExistingAncestor) {
  TmpDir t;
  auto here = util::free_gib(t.path());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0.0);
  // A path that does not exist yet is measured at its nearest existing ancestor, here the
  // temporary folder, so the two figures agree within 1 GiB.
  auto deeper = util::free_gib(t / "not/yet/there");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_NEAR(*deeper, *here, 1.0);
  // A path holding a NUL, and a relative path under a missing folder, both yield no value.
  EXPECT_FALSE(util::free_gib(fs::path(std::string("/tmp/a\0b", 8))).has_value());
  EXPECT_FALSE(util::free_gib("no-such-kn-folder/x/y").has_value());
}

TEST(Hostname, ShortAndNonEmpty) {
  std::string h = util::hostname();
  EXPECT_FALSE(h.empty());
  // No dot may remain, so any domain part is left out.
  EXPECT_EQ(h.find('.'), std::string::npos);
}

// ---------------------------------------------------------------- write_atomic

TEST(WriteAtomic, ReplacesAndLeavesNoScratch) {
  TmpDir t;
  // Each name is written twice, so the second call replaces an existing file.
  for (const char* name : {"unreachable.json", "noext", ".hidden"}) {
    auto target = t / name;
    ASSERT_TRUE(util::write_atomic(target, "one").has_value());
    ASSERT_TRUE(util::write_atomic(target, "second").has_value());
    EXPECT_EQ(read_file(target), "second");
  }
  // Only the three targets remain: no scratch file survives a successful write.
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{".hidden", "noext", "unreachable.json"}));
}

TEST(WriteAtomic, FailuresReportAndCleanUp) {
  TmpDir t;
  // The folder is missing: nothing is created.
  auto r = util::write_atomic(t / "missing/x.json", "x");
  EXPECT_FALSE(r.has_value());
  // A path through a file: ENOTDIR.
  write_file(t / "file", "keep");
  r = util::write_atomic(t / "file/x.json", "x");
  EXPECT_FALSE(r.has_value());
  // The rename fails because the target is a folder: the scratch file goes.
  fs::create_directory(t / "dir.json");
  r = util::write_atomic(t / "dir.json", "x");
  ASSERT_FALSE(r.has_value());
  // The error text names the step that failed.
  EXPECT_NE(r.error().find("cannot rename"), std::string::npos) << r.error();
  // No scratch file remains, and the unrelated file is untouched.
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"dir.json", "file"}));
  EXPECT_EQ(read_file(t / "file"), "keep");
}

TEST(WriteAtomic, FailedWriteKeepsOldFileAndRemovesScratch) {
  TmpDir t;
  auto target = t / "state.json";
  write_file(target, "old content");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit is set only in a forked child, so the test process keeps its own limit. The exit
  // code carries the result, and 0 means the write failed as wanted.
  if (pid == 0) {
    // A file size limit makes the write itself fail (EFBIG).
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto res = util::write_atomic(target, std::string(100000, 'n'));
    ::_exit(res.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  // The target still holds its old bytes, and the scratch file is gone.
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, EightThreadsNeverTearTheTarget) {
  TmpDir t;
  auto target = t / "shared.json";
  constexpr size_t size = 256 * 1024;
  // Each writer fills a 256 KiB body with its own letter, so a mix of letters or a wrong length in
  // a read means a partly written file was seen.
  ASSERT_TRUE(util::write_atomic(target, std::string(size, 'A')).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, torn{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      std::string body(size, static_cast<char>('A' + w));
      // 8 writers times 40 writes makes 320 replacements racing against the reader.
      for (int i = 0; i < 40; ++i)
        if (!util::write_atomic(target, body)) failures++;
    });
  }
  std::thread reader([&] {
    while (!stop) {
      std::string got = read_file(target);
      // A read counts as torn if it has the wrong size or is not made of one letter.
      if (got.size() != size || got.find_first_not_of(got[0]) != std::string::npos) torn++;
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::string last = read_file(target);
  ASSERT_EQ(last.size(), size);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  // None of the 320 writes left a scratch file behind.
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"shared.json"});
}

// ---------------------------------------------------------------- append_log

TEST(AppendLog, CreatesFoldersAndAppends) {
  TmpDir t;
  auto log = t / "a/b/hangs.log";
  // The first call creates the missing folders a and b; the second appends.
  util::append_log(log, "one\n");
  util::append_log(log, "two\n");
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  // Unwritable places are ignored silently.
  write_file(t / "plain", "x");
  // The path runs through a regular file, so nothing can be created. The call neither reports nor
  // throws, and the file in the way is unchanged.
  util::append_log(t / "plain/sub/x.log", "y\n");
  EXPECT_EQ(read_file(t / "plain"), "x");
}

TEST(AppendLog, CapTable) {
  // Builds exactly total bytes out of 100-byte lines of 99 fill characters and a line feed, with
  // the last line cut short.
  auto lines = [](size_t total, char fill) {
    std::string s;
    while (s.size() < total) s += std::string(99, fill) + "\n";
    s.resize(total);
    return s;
  };
  struct Case {
    const char* what;
    std::string before;
    bool cut;
  };
  // The bad byte at 10 is in the part that gets dropped. The lone lead byte at 40000 lies inside
  // the last 32768 bytes, so the cut has to cope with bytes that are not valid text.
  std::string invalid = lines(65537, 'z');
  invalid[10] = '\xff';
  invalid[40000] = '\xc3';
  // 1 + 3k bytes of three-byte characters: the last 32,768 bytes begin in
  // the middle of a character.
  std::string no_newline = "x";
  while (no_newline.size() < 70000) no_newline += "\u20ac";
  // The cap is 65536 bytes: a file of exactly that size is kept whole, and one byte more causes a
  // cut.
  Case cases[] = {
      {"exactly the cap", lines(65536, 'a'), false},
      {"one over", lines(65537, 'b'), true},
      {"not text", invalid, true},
      {"no line feed", no_newline, true},
  };
  for (auto& c : cases) {
    TmpDir t;
    auto log = t / "x.log";
    write_file(log, c.before);
    util::append_log(log, "NEW\n");
    std::string after = read_file(log);
    ASSERT_TRUE(after.ends_with("NEW\n")) << c.what;
    std::string kept = after.substr(0, after.size() - 4);
    if (!c.cut) {
      EXPECT_TRUE(kept == c.before) << c.what;
      continue;
    }
    // A cut leaves between 32000 and 32768 bytes of the old tail ahead of the appended text.
    EXPECT_LE(kept.size(), 32768u) << c.what;
    EXPECT_GT(kept.size(), 32000u) << c.what;
    EXPECT_TRUE(c.before.ends_with(kept)) << c.what;
    if (c.before.substr(c.before.size() - 32768).find('\n') != std::string::npos) {
      // The kept part begins right after a line feed of the old file.
      size_t at = c.before.size() - kept.size();
      EXPECT_EQ(c.before[at - 1], '\n') << c.what;
    } else {
      // With no line feed, the cut must land on a character boundary. The text is one x and then
      // three-byte characters, so a whole-character tail has a length divisible by 3. For example,
      // 32766 = 3 × 10922 bytes is the longest such tail within the limit.
      EXPECT_TRUE(util::lossy_utf8(kept) == kept) << c.what;
      EXPECT_EQ(kept.size() % 3, 0u) << c.what;
    }
    // Rewriting the cut log left no scratch file beside it.
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"x.log"}) << c.what;
  }
}

TEST(Quoted, EscapesLikeTheMessagesShowThem) {
  EXPECT_EQ(kilnet::util::quoted("it's"), "\"it's\"");
  // quoted escapes NUL, tab and carriage return but leaves a single quote alone.
  EXPECT_EQ(kilnet::util::quoted(std::string("a\0b\t\r", 5)), "\"a\\0b\\t\\r\"");
  // DEL and the C1 control U+0085 are escaped as code points, while é is kept as it is.
  EXPECT_EQ(kilnet::util::quoted("\x7f\u0085\u00e9"), "\"\\u{7f}\\u{85}\u00e9\"");
  // An invalid byte is replaced with U+FFFD, not escaped as a code point.
  EXPECT_EQ(kilnet::util::quoted("\xff"), "\"\uFFFD\"");
}
