// The artifacts' landing: temporary files, digests, duplicates, links,
// modes, names at the file system's limit, part files of dead runs and of a
// run a fatal signal ends, a full disk; and manifest.json.
#include "remote/receiver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <set>

#include "remote/landing.hpp"
#include "support/gitrepo.hpp"
#include "util/fd.hpp"

namespace kilnet::remote {
namespace {

using kilnet::test::announce;
using kilnet::test::listing;
using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;
namespace fa = proto::from_agent;

TEST(Receiver, LandsWhatMatchesAndDiscardsWhatDoesNot) {
  TmpDir t;
  const fs::path out = t / "out";
  Receiver r("n1", out, {"bin/*", "*"});
  // An artifact named like another's old temporary name, then that other one.
  ASSERT_TRUE(r.begin(announce("bin/app.part", "first")));
  ASSERT_TRUE(r.data("first"));
  ASSERT_TRUE(r.begin(announce("bin/app", "second")));
  ASSERT_TRUE(r.data("sec"));
  ASSERT_TRUE(r.data("ond"));
  // Empty: lands at once, with its mode.
  ASSERT_TRUE(r.begin(announce("empty", "", 0755)));
  // One flipped byte.
  ASSERT_TRUE(r.begin(announce("bad", "payload")));
  ASSERT_TRUE(r.data("paYload"));
  // Cut short by the next one.
  ASSERT_TRUE(r.begin(announce("cut", "0123456789")));
  ASSERT_TRUE(r.data("01234"));
  // The same landing name again: the first copy stays.
  ASSERT_TRUE(r.begin(announce("bin/app", "evil")));
  ASSERT_TRUE(r.data("evil"));

  EXPECT_EQ(read_file(out / "bin/app.part"), "first");
  EXPECT_EQ(read_file(out / "bin/app"), "second");
  EXPECT_EQ(read_file(out / "empty"), "");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(out / "empty").permissions() & fs::perms::all, static_cast<fs::perms>(0755 & ~mask));
  EXPECT_EQ(listing(out), (std::set<std::string>{"bin", "bin/app", "bin/app.part", "empty"}));
  ASSERT_EQ(r.received().size(), 3u);
  EXPECT_EQ(r.received()[0].name, "bin/app.part");
  EXPECT_EQ(r.received()[1].name, "bin/app");
  EXPECT_EQ(r.received()[1].bytes, 6u);
  EXPECT_EQ(r.received()[1].sha256, announce("x", "second").sha256);
  EXPECT_EQ(r.received()[2].name, "empty");
  EXPECT_EQ(r.failures(), (std::vector<std::string>{"bad: hash mismatch after transfer (discarded)",
                                                    "cut: transfer cut short",
                                                    "bin/app: received twice in this run (second copy discarded)"}));
}

TEST(Receiver, NeverWritesThroughALinkLeftInTheFolder) {
  TmpDir t;
  const fs::path out = t / "out";
  fs::create_directories(out);
  write_file(t / "victim", "precious");
  // Links where a predictable temporary name would be.
  for (const char* name : {"app.part", ".app.part", "app.tmp"}) fs::create_symlink(t / "victim", out / name);
  Receiver r("n1", out, {"app"});
  ASSERT_TRUE(r.begin(announce("app", "built")));
  ASSERT_TRUE(r.data("built"));
  EXPECT_EQ(read_file(t / "victim"), "precious");
  EXPECT_EQ(read_file(out / "app"), "built");
  EXPECT_EQ(r.failures(), std::vector<std::string>{});
}

TEST(Receiver, RunErrorsLeaveNoTemporaryFile) {
  struct Case {
    std::function<std::expected<void, std::string>(Receiver&)> act;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Receiver& r) { return r.data("stray"); }, "n1: artifact bytes without an artifact"},
      {[](Receiver& r) {
         (void)r.begin(announce("a", "abc"));
         (void)r.data("ab");
         return r.data("cd");
       },
       "n1: a is longer than announced"},
      {[](Receiver& r) { return r.begin(announce("../escape", "x")); }, ""},
  };
  for (const auto& c : cases) {
    TmpDir t;
    Receiver r("n1", t / "out", {"*"});
    auto got = c.act(r);
    ASSERT_FALSE(got) << c.want;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error(), c.want);
    }
    for (const auto& name : listing(t / "out")) EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_EQ(r.received().size(), 0u);
  }
  // Given up at the end: nothing left but the folder.
  TmpDir t;
  {
    Receiver r("n1", t / "out", {"big"});
    ASSERT_TRUE(r.begin(announce("big", "0123456789")));
    ASSERT_TRUE(r.data("0123"));
    r.give_up();
    EXPECT_EQ(r.failures(), std::vector<std::string>{"big: transfer cut short"});
  }
  EXPECT_EQ(listing(t / "out"), std::set<std::string>{});
}

// The node's mode loses setuid, setgid, sticky and write for group and
// others, the user's umask applies, and nothing becomes more permissive
// than it was on the node: a private file stays private.
TEST(Receiver, KeepsTheNodesModeWithoutWhatIsDangerous) {
  struct Case {
    std::optional<uint32_t> mode;
    mode_t umask, want;
  };
  const std::vector<Case> cases = {
      {04777, 022, 0755}, {02755, 022, 0755}, {01777, 022, 0755}, {06700, 022, 0700}, {0100, 022, 0100},
      {0666, 022, 0644},  {0600, 022, 0600},  {0700, 022, 0700},  {0400, 022, 0400},  {0620, 0, 0600},
      {0640, 022, 0640},  {std::nullopt, 022, 0644}, {0777, 0, 0755}, {06666, 0, 0644}, {0755, 077, 0700},
      {0, 022, 0},
  };
  const mode_t before = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode.value_or(0)) + " umask " + std::to_string(c.umask));
    TmpDir t;
    ::umask(c.umask);
    Receiver r("n1", t / "out", {"app"});
    ASSERT_TRUE(r.begin(announce("app", "x", c.mode)));
    ASSERT_TRUE(r.data("x"));
    struct stat st {};
    ASSERT_EQ(::stat((t / "out/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
  ::umask(before);
}

// A name as long as the file system takes lands (its temporary name never
// passes the limit); a longer one is refused as a name before anything is
// made, however deep it sits.
TEST(Receiver, NamesUpToTheFileSystemsLimitLandLongerOnesAreRefused) {
  struct Case {
    std::string name;
    std::string refused;  // empty: it lands
  };
  const std::string e = "\u00e9";  // two bytes
  const std::vector<Case> cases = {
      {std::string(232, 'a'), ""},
      {std::string(233, 'b'), ""},
      {std::string(240, 'c'), ""},
      {std::string(255, 'd'), ""},
      {"deep/" + std::string(255, 'e'), ""},
      {std::string(231, 'f') + e + e + e + std::string(17, 'f'), ""},  // a cut inside a character
      {std::string(256, 'g'), "a part of it is 256 bytes long, over the 255-byte limit of file names"},
      {std::string(256, 'h') + "/x", "a part of it is 256 bytes long, over the 255-byte limit of file names"},
      {std::string(4000, 'i'), "a part of it is 4000 bytes long, over the 255-byte limit of file names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    TmpDir t;
    Receiver r("n1", t / "out", {"*", "deep/*", std::string(256, 'h') + "/*"});
    auto began = r.begin(announce(c.name, "bytes"));
    if (!c.refused.empty()) {
      ASSERT_FALSE(began);
      EXPECT_TRUE(began.error().starts_with("n1: refusing artifact name \"")) << began.error();
      EXPECT_TRUE(began.error().ends_with(c.refused)) << began.error();
      EXPECT_LT(began.error().size(), 1000u);
      EXPECT_EQ(listing(t / "out"), std::set<std::string>{});
      continue;
    }
    ASSERT_TRUE(began) << began.error();
    ASSERT_TRUE(r.data("bytes"));
    EXPECT_EQ(r.failures(), std::vector<std::string>{});
    EXPECT_EQ(read_file(t / "out" / c.name), "bytes");
  }
}

// However the node spells a name, it is recorded as the path it landed as,
// and a second spelling of a landed name is a second copy.
TEST(Receiver, NamesAreRecordedAsTheyLanded) {
  TmpDir t;
  Receiver r("n1", t / "out", {"dist/*"});
  for (const std::string name : {"dist/./x", "dist//y", "dist/z/", "dist/x"}) {
    ASSERT_TRUE(r.begin(announce(name, name)));
    ASSERT_TRUE(r.data(name));
  }
  ASSERT_EQ(r.received().size(), 3u);
  EXPECT_EQ(r.received()[0].name, "dist/x");
  EXPECT_EQ(r.received()[1].name, "dist/y");
  EXPECT_EQ(r.received()[2].name, "dist/z");
  EXPECT_EQ(read_file(t / "out/dist/x"), "dist/./x");
  EXPECT_EQ(r.failures(), std::vector<std::string>{"dist/x: received twice in this run (second copy discarded)"});
  EXPECT_EQ(r.damaged(), std::vector<std::string>{});
}

// A run that died (kill -9) leaves its part file; the next run landing in
// that folder removes it, but never one that a live run holds or one just
// made whose writer may not hold it yet.
TEST(Receiver, PartFilesOfDeadRunsAreSweptLiveOnesKept) {
  TmpDir t;
  const fs::path sub = t / "out" / "sub";
  fs::create_directories(sub);
  write_file(sub / ".app.0123456789abcdef.part", "old");
  write_file(sub / ".lib.fedcba9876543210.part", "live");
  write_file(sub / ".new.00000000000000aa.part", "");
  write_file(sub / ".notes.part", "mine");
  write_file(sub / "keep.0123456789abcdef.part", "mine");
  util::Fd live(::open((sub / ".lib.fedcba9876543210.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  Receiver r("n1", t / "out", {"sub/*"});
  ASSERT_TRUE(r.begin(announce("sub/app", "fresh")));
  ASSERT_TRUE(r.data("fresh"));
  EXPECT_EQ(listing(sub), (std::set<std::string>{".lib.fedcba9876543210.part", ".new.00000000000000aa.part",
                                                 ".notes.part", "app", "keep.0123456789abcdef.part"}));
}

// SIGINT, SIGTERM and SIGHUP end kilnet as they always did, but the part
// file in progress goes first; kill -9 leaves it for the next run.
// Also while the digest threads are busy with a large one.
TEST(Receiver, FatalSignalsTakeThePartFileInProgressAlong) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL})
  for (const size_t chunks : {size_t{0}, 3 * node::artifacts::Hasher::DEPTH}) {
    SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(chunks) + " chunks");
    TmpDir t;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Receiver r("n1", t / "out", {"big"});
      if (chunks == 0) {
        if (!r.begin(announce("big", "0123456789")) || !r.data("0123")) ::_exit(2);
      } else {
        if (!r.begin(fa::ArtifactBegin{"big", (chunks + 1) * node::artifacts::CHUNK, "s", "b", {}})) ::_exit(2);
        for (size_t i = 0; i < chunks; ++i)
          if (!r.take_data(std::string(node::artifacts::CHUNK, static_cast<char>(i)))) ::_exit(2);
      }
      if (listing(t / "out").size() != 1) ::_exit(3);
      ::kill(::getpid(), sig);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    const auto left = listing(t / "out");
    if (sig != SIGKILL) {
      EXPECT_EQ(left, std::set<std::string>{});
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->ends_with(".part")) << *left.begin();
    Receiver again("n1", t / "out", {"big"});
    ASSERT_TRUE(again.begin(announce("big", "0123456789")));
    ASSERT_TRUE(again.data("0123456789"));
    EXPECT_EQ(listing(t / "out"), std::set<std::string>{"big"});
  }
}

// Tens of MiB through the digest threads, in frames as a node sends them:
// what lands is exactly what was sent, and a wrong digest (either one), a
// flipped byte or a stream that stops short leaves nothing under the final
// name and no part file.
TEST(Receiver, LargeArtifactsLandIntactOrNotAtAll) {
  constexpr size_t kChunk = node::artifacts::CHUNK;
  std::string big(24 * 1024 * 1024 + 4321, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Digests taken in one piece on this thread, apart from the hasher's road.
  const std::string sha = proto::sha256_hex(big), b3 = proto::blake3_hex(big);
  std::string flipped = big;
  flipped[big.size() / 2] ^= 1;
  struct Case {
    std::string what, sha, b3;
    const std::string* bytes;
    size_t send;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"intact", sha, b3, &big, big.size(), ""},
      {"another SHA-256", proto::sha256_hex("other"), b3, &big, big.size(), "big: hash mismatch after transfer (discarded)"},
      {"another BLAKE3", sha, proto::blake3_hex("other"), &big, big.size(), "big: hash mismatch after transfer (discarded)"},
      {"one byte flipped", sha, b3, &flipped, big.size(), "big: hash mismatch after transfer (discarded)"},
      {"one byte short", sha, b3, &big, big.size() - 1, "big: transfer cut short"},
      {"stopped after a few frames", sha, b3, &big, 5 * kChunk, "big: transfer cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TmpDir t;
    Receiver r("n1", t / "out", {"big"});
    ASSERT_TRUE(r.begin(fa::ArtifactBegin{"big", big.size(), c.sha, c.b3, 0644}));
    for (size_t off = 0; off < c.send; off += kChunk)
      ASSERT_TRUE(r.take_data(c.bytes->substr(off, std::min(kChunk, c.send - off))));
    r.give_up();
    if (!c.failure.empty()) {
      EXPECT_EQ(r.failures(), std::vector<std::string>{c.failure});
      EXPECT_TRUE(r.received().empty());
      EXPECT_EQ(listing(t / "out"), std::set<std::string>{});
      continue;
    }
    EXPECT_EQ(r.failures(), std::vector<std::string>{});
    ASSERT_EQ(r.received().size(), 1u);
    EXPECT_EQ(r.received()[0], (proto::ArtifactEntry{"big", big.size(), sha, b3}));
    EXPECT_EQ(listing(t / "out"), std::set<std::string>{"big"});
    EXPECT_TRUE(read_file(t / "out/big") == big);
  }
}

// An announced size the landing disk cannot hold is refused before a byte
// is written. A 1 MiB file system of its own, in a mount namespace of a
// child, so nothing outside the test sees it.
TEST(Receiver, ASizeTheDiskCannotHoldIsRefusedUpFront) {
  TmpDir t;
  fs::create_directories(t / "small");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kntest", (t / "small").c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(10);
    Receiver r("n1", t / "small" / "out", {"*"});
    auto big = announce("big", "");
    big.bytes = 2 * 1024 * 1024;
    auto refused = r.begin(big);
    if (refused) ::_exit(2);
    if (!refused.error().starts_with("n1: refusing artifact \"big\": its 2097152 bytes do not fit in the ")) ::_exit(3);
    if (listing(t / "small" / "out") != std::set<std::string>{}) ::_exit(4);
    // What fits still lands.
    if (!r.begin(announce("small", "fits")) || !r.data("fits")) ::_exit(5);
    if (read_file(t / "small" / "out" / "small") != "fits") ::_exit(6);
    // A disk that fills while an artifact arrives: the failure names the
    // node, the artifact and the folder, and leaves no part file behind.
    const std::string bytes(256 * 1024, 'f');
    if (!r.begin(announce("fill", bytes))) ::_exit(7);
    {
      std::ofstream filler(t / "small" / "filler", std::ios::binary);
      const std::string mib(1 << 20, 'x');
      filler.write(mib.data(), static_cast<std::streamsize>(mib.size()));
    }
    auto full = r.data(bytes);
    if (full) ::_exit(8);
    if (!full.error().starts_with("n1: artifact fill could not be written in " + (t / "small" / "out").string() +
                                  ": No space left on device"))
      ::_exit(9);
    if (listing(t / "small" / "out") != std::set<std::string>{"small"}) ::_exit(11);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Manifest, SortedKeysTwoSpacesNoNewline) {
  TmpDir t;
  proto::JobResult r;
  r.job_id = "j-n1";
  r.node = "n1";
  r.commit = "abc";
  r.code = 3;
  r.artifacts = {{"a", 1, "s", "b"}};
  ASSERT_TRUE(write_manifest(t / "deep" / "out", r));
  EXPECT_EQ(read_file(t / "deep/out/manifest.json"),
            "{\n  \"artifacts\": [\n    {\n      \"blake3\": \"b\",\n      \"bytes\": 1,\n      \"name\": \"a\",\n"
            "      \"sha256\": \"s\"\n    }\n  ],\n  \"code\": 3,\n  \"commit\": \"abc\",\n  \"job_id\": \"j-n1\",\n"
            "  \"node\": \"n1\"\n}");
}

}  // namespace
}  // namespace kilnet::remote
