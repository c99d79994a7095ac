// Trimming, joining, lowercasing, errno texts, whole-file reads and the owned descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/tmpdir.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace util = kilnet::util;
using kilnet::test::write_file;
using kilnet::test::TmpDir;

TEST(Trim, AsciiTable) {
  struct {
    std::string_view in, both, end;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"x", "x", "x"},
      {"\r\nline\r\n", "line", "\r\nline"},
      // Only ASCII white space: a no-break space is text here.
      {"\u00a0a\u00a0", "\u00a0a\u00a0", "\u00a0a\u00a0"},
      {std::string_view("\0 a \0", 5), std::string_view("\0 a \0", 5), std::string_view("\0 a \0", 5)},
  };
  // trim cuts both ends and trim_end only the end. In the NUL row the five-byte view stays whole,
  // so a NUL is neither white space nor a terminator.
  for (const auto& c : cases) {
    EXPECT_EQ(util::trim(c.in), c.both) << c.in;
    EXPECT_EQ(util::trim_end(c.in), c.end) << c.in;
  }
}

TEST(TrimUnicode, Table) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"\xff ", "\xff"},
      {"   ", ""},
      {"", ""},
      {"\u00a0\u3000x y\u2029\u0085", "x y"},
      {"\u200bx", "\u200bx"},      // a zero-width space is not white space
      {" \x80", "\x80"},           // a stray continuation byte is text
      {"\xc0\xa0x", "\xc0\xa0x"},  // an overlong space is invalid, not white
      {"x \xe2\x80", "x \xe2\x80"},  // a cut three-byte sequence stays
      {"x\xe2\x80\x80", "x"},        // U+2000
  };
  // Only white space that is validly encoded is stripped. Stray, overlong and truncated bytes
  // count as text, so they stop the trim at that end.
  for (const auto& c : cases) EXPECT_EQ(util::trim_unicode(c.in), c.want) << c.in;
}

// Against a walk over the decoded scalars, on random bytes that are mostly
// white space, stray continuation bytes and cut sequences.
TEST(TrimUnicode, AgreesWithScalarWalkOnRandomBytes) {
  // The pieces mix white space, letters, stray bytes and truncated sequences. Glued together, a
  // truncated piece can merge with its neighbour into another sequence, which exercises the
  // boundaries.
  const std::string_view pieces[] = {" ", "\t", "a", "\u00a0", "\u3000", "\x80", "\xe3\x80", "\xe2\x80\xa8",
                                     "\xc3", "\xff", "\u00e9", "\xf0\x9f\x98\x80"};
  // A fixed seed keeps any failure reproducible.
  std::mt19937 rng(40);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Each string has 0 to 6 pieces, so the empty string is covered too.
    const int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    std::vector<std::pair<size_t, bool>> starts;  // offset, white
    // This is the reference model: split the string into decoding steps, and mark a step white
    // only if it decodes validly to a Unicode space.
    for (size_t i = 0; i < s.size();) {
      const auto st = util::decode_utf8(s, i);
      starts.push_back({i, st.valid() && util::unicode_space(static_cast<char32_t>(st.cp))});
      i += st.len;
    }
    // a skips the leading white steps and b backs off the trailing ones. The b > a guard means an
    // all-white string ends with a == b.
    size_t a = 0, b = starts.size();
    while (a < b && starts[a].second) ++a;
    while (b > a && starts[b - 1].second) --b;
    // If every step is white, a equals the step count and both bounds become s.size(). For
    // example, " \t" has steps at 0 and 1, a = b = 2, and the expected result is substr(2, 0),
    // which is empty.
    const size_t from = a < starts.size() ? starts[a].first : s.size();
    // to is the offset of the first trailing white step, or the end of the string when there is
    // none.
    const size_t to = b < starts.size() ? starts[b].first : s.size();
    ASSERT_EQ(util::trim_unicode(s), std::string_view(s).substr(from, to - from)) << s;
  }
}

TEST(Join, Table) {
  using V = std::vector<std::string>;
  // An empty list joins to an empty string, with no separator at all.
  EXPECT_EQ(util::join(V{}, ", "), "");
  EXPECT_EQ(util::join(V{"a"}, ", "), "a");
  EXPECT_EQ(util::join(V{"git", "status", "-z"}, " "), "git status -z");
  // Empty parts keep their separators: a word list stays countable.
  EXPECT_EQ(util::join(V{"", "x", ""}, " "), " x ");
  const std::string_view parts[] = {"a", "b", "c"};
  // join also takes a span of string views, not only a vector of strings.
  EXPECT_EQ(util::join(std::span(parts).first(2), "/"), "a/b");
}

TEST(Lowercase, OneCodePointForOne) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC/Def.SWIFT", "abc/def.swift"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final sigma
      {"\xC4\xB0", "i"},                                            // İ: no combining dot
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                    // Deseret, four bytes
      {"a\xFF", "a\xEF\xBF\xBD"},                                   // invalid byte replaced
  };
  // Every code point maps to a single code point, with no context rules and no expansion. An
  // invalid byte comes out as U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(util::lowercase(c.in), c.out) << c.in;
}

TEST(HumanBytes, Table) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      // Just below the next unit: said in it, never as "1024.0 KiB".
      {1024 * 1024 - 1, "1.0 MiB"},
      {100 * 1024 * 1024, "100.0 MiB"},
      {uint64_t{3} << 30, "3.0 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  // Units step by 1024, and the value is shown with one decimal. 1048575 bytes is 1023.999 KiB,
  // which would round to 1024.0, so it is shown as 1.0 MiB.
  for (const auto& [n, want] : cases) EXPECT_EQ(util::human_bytes(n), want) << n;
}

TEST(ErrnoText, SameTextsAsTheSystem) {
  EXPECT_EQ(util::errno_text(ENOENT), "No such file or directory");
  // A number the system does not know gets the plain text "error N".
  EXPECT_EQ(util::errno_text(99999), "error 99999");
  // os_error_text adds the raw number in parentheses after the same text.
  EXPECT_EQ(util::os_error_text(EPIPE), "Broken pipe (os error 32)");
  EXPECT_EQ(util::os_error_text(EBADF), "Bad file descriptor (os error 9)");
  // Every errno from 1 to 139 that strerror names must give the identical text. Numbers strerror
  // calls unknown are skipped.
  for (int e = 1; e < 140; ++e) {
    const std::string sys = std::strerror(e);
    if (!sys.starts_with("Unknown error")) {
      EXPECT_EQ(util::errno_text(e), sys) << e;
    }
  }
}

TEST(ReadFile, BoundsAndErrors) {
  TmpDir t;
  write_file(t / "small", "hello");
  write_file(t / "big", std::string(200000, 'x'));
  struct {
    std::string name;
    size_t max;
    std::string want;  // the bytes, or empty with err set
    int err;
  } cases[] = {
      {"small", 5, "hello", 0},
      {"small", 4, "", EFBIG},
      {"big", 200000, std::string(200000, 'x'), 0},
      {"big", 199999, "", EFBIG},
      {"missing", 10, "", ENOENT},
      {"", 10, "", EISDIR},  // the folder itself
  };
  // max is inclusive: 5 bytes fit a limit of 5 and give EFBIG at 4, and the same edge is tested at
  // 200000. Failures carry the errno value, and an empty name reads the folder itself, giving
  // EISDIR.
  for (const auto& c : cases) {
    const auto got = util::read_file(t.path() / c.name, c.max);
    if (c.err == 0) {
      ASSERT_TRUE(got) << c.name << ": " << util::errno_text(got.error());
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.err) << c.name;
    }
  }
}

TEST(ReadFile, ReadAllTakesAPipeToItsEnd) {
  int p[2];
  // Both pipe ends are close-on-exec; p[0] is the read end and p[1] the write end.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  util::Fd r(p[0]);
  {
    // The write end closes when this scope ends, so read_all sees end of file after "abc" instead
    // of blocking.
    util::Fd w(p[1]);
    ASSERT_TRUE(util::write_all(w.get(), "abc"));
  }
  const auto got = util::read_all(r.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abc");
}

TEST(ReadProjectFile, SaysWhyNot) {
  TmpDir t;
  write_file(t / "Cargo.toml", "[package]\n");
  // A blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  struct {
    std::string path;
    std::string want;  // the bytes, or "!" and the error
  } cases[] = {
      {(t / "Cargo.toml").string(), "[package]\n"},
      {t.path().string(), "!it is a folder, not a file"},
      {(t / "fifo").string(), "!it is a FIFO, not a file"},  // no writer: must not hang
      {"/dev/null", "!it is a character device, not a file"},
      {(t / "missing").string(), "!No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto got = util::read_project_file(c.path);
    // Errors get a "!" prefix so that one string compares either outcome. The error names the kind
    // of file found, or gives the system text.
    EXPECT_EQ(got ? *got : "!" + got.error(), c.want) << c.path;
  }
}

TEST(Fd, ClosesOnceWhenDroppedAndNotWhenReleased) {
  // F_GETFD returns -1 for a descriptor that is not open, so it tells whether Fd closed the
  // descriptor.
  const auto open_fd = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    util::Fd a(p[0]);
    util::Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    EXPECT_TRUE(open_fd(p[0]));
  }
  // The moved-from a holds nothing after the move; b closed the descriptor when the scope ended.
  EXPECT_FALSE(open_fd(p[0]));
  int kept;
  {
    util::Fd c(p[1]);
    // release hands back the number and gives up ownership, so leaving the scope does not close
    // it.
    kept = c.release();
  }
  EXPECT_TRUE(open_fd(kept));
  util::Fd d(kept);
  // reset closes the descriptor at once, before d is destroyed.
  d.reset();
  EXPECT_FALSE(open_fd(kept));
}
