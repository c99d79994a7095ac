// Another user on the same machine can neither hang, fool nor steer kilnet:
// the kilnet executable on both roads, with user nobody (a forked child that
// drops root's privileges) planting in a shared lock root and listening on
// the socket path of a state folder it may write to; and the modes of the
// data folder after a remote build on this machine.
#include <sys/stat.h>

#include "roads.hpp"

#include "proto/frame.hpp"
#include "proto/msg.hpp"
#include "slots/client.hpp"
#include "slots/conn.hpp"
#include "support/nobody.hpp"

namespace kilnet::test::roads {
namespace {

namespace fdm = kilnet::proto::from_daemon;

// A started kilnet that waits at a gate before it executes, so that what
// another user plants for its pid is there from its first instruction on.
struct Gated {
  Proc proc;
  int gate = -1;
  Gated() = default;
  Gated(Gated&& o) noexcept : proc(std::move(o.proc)), gate(std::exchange(o.gate, -1)) {}
  Gated& operator=(Gated&&) = delete;
  void open() {
    if (gate >= 0) ::close(gate);
    gate = -1;
  }
  ~Gated() { open(); }
};

Gated start_gated(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                  const fs::path& out, const fs::path& err) {
  int p[2];
  Gated g;
  if (::pipe2(p, O_CLOEXEC) != 0) return g;
  g.proc = start_process({.argv = argv, .env = env, .cwd = cwd, .out = {out}, .err = {err}, .before_exec = [&] {
                    ::close(p[1]);
                    char c;
                    while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
                    }
                    return true;
                  }});
  ::close(p[0]);
  g.gate = p[1];
  return g;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Foreign : public Roads {
 protected:
  void SetUp() override {
    if (!can_be_nobody()) GTEST_SKIP() << "needs root to act as another user";
    Roads::SetUp();
    // A lock root every user may write to, as shared roots are.
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(legacy().c_str(), 01777);
    config("");  // the capacity comes from the lock root's slot file, when anywhere
  }
  fs::path legacy() const { return tmp.path() / "legacy"; }
  fs::path holders() const { return legacy() / "kilnet-build.holders.d"; }

  // nobody's doing in the lock root: a slot count of four billion, the
  // holders folder made first, a holder naming pid 1, and thousands of
  // junk entries whose info files are named pipes.
  void plant() {
    const fs::path slots = legacy() / "kilnet-build.slots", h = holders();
    ASSERT_TRUE(as_nobody([&] {
      const int fd = ::open(slots.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      const bool wrote = fd >= 0 && ::write(fd, "4000000000\n", 11) == 11;
      if (fd >= 0) ::close(fd);
      if (!wrote || ::mkdir(h.c_str(), 0777) != 0 || ::chmod(h.c_str(), 01777) != 0) return false;
      if (::mkdir((h / "init").c_str(), 0755) != 0) return false;
      const int info = ::open((h / "init" / "info").c_str(), O_WRONLY | O_CREAT, 0644);
      if (info < 0 || ::write(info, "1|init|1\n", 9) != 9) return false;
      ::close(info);
      for (int i = 0; i < 3000; ++i) {
        const fs::path j = h / ("j" + std::to_string(i));
        if (::mkdir(j.c_str(), 0755) != 0 || ::mkfifo((j / "info").c_str(), 0666) != 0) return false;
      }
      return true;
    }));
  }
  // nobody's entry by the name this pid's entry would have, its info a
  // named pipe that blocks whoever opens it for writing.
  bool plant_for(pid_t pid) {
    const fs::path e = holders() / ("kn." + std::to_string(pid));
    return as_nobody([&] { return ::mkdir(e.c_str(), 0755) == 0 && ::mkfifo((e / "info").c_str(), 0666) == 0; });
  }

  // The first build must start, hold the one slot it has (the four billion
  // are not this user's, pid 1 holds nothing of it), and the second must
  // time out waiting for it.
  void neither_hang_nor_hold(bool daemon_road) {
    plant();
    if (daemon_road) start_daemon();
    const std::string rel = release_path().string();
    std::vector<std::string> argv = {KILNET_BIN, "b.sh", "cpu", "0", rel};
    Gated first = start_gated(argv, env(daemon_road), tmp.path() / "w", out(1), err(1));
    ASSERT_GT(first.proc.pid, 0);
    const pid_t pid = first.proc.pid;
    ASSERT_TRUE(plant_for(pid));
    first.open();
    ASSERT_TRUE(eventually([&] { return starts() == 1; }, 60s)) << read_file(err(1));
    EXPECT_NE(read_file(err(1)).find("slot acquired"), std::string::npos) << read_file(err(1));

    Proc second = kilnet(2, daemon_road, {"b.sh", "cpu", "0"}, {"KILNET_TIMEOUT=1"});
    EXPECT_EQ(second.wait(), 75) << read_file(err(2));
    if (daemon_road) {
      auto s = kilnet::slots::client::status_at(state / "kilnet.sock", state);
      ASSERT_TRUE(s) << s.error();
      ASSERT_FALSE(s->resources.empty());
      EXPECT_EQ(s->resources[0].cap, 1u);
      EXPECT_EQ(s->resources[0].busy, 1u);
      EXPECT_TRUE(s->foreign.empty()) << s->foreign.size();
    }
    write_file(release_path(), "");
    EXPECT_EQ(first.proc.wait(), 0) << read_file(err(1));
    EXPECT_EQ(starts(), 1u);
    // nobody's entry is as it was.
    EXPECT_TRUE(fs::is_fifo(holders() / ("kn." + std::to_string(pid)) / "info"));
  }
};

TEST_F(Foreign, PlantedHoldersNeitherHangNorHoldTheSlotOnTheLockFileRoad) { neither_hang_nor_hold(false); }
TEST_F(Foreign, PlantedHoldersNeitherHangNorHoldTheSlotOnTheDaemonRoad) { neither_hang_nor_hold(true); }

// nobody listens on a socket path in a folder it may write to (a state
// folder like that is refused outright; KILNET_SOCKET may still name one)
// and answers as a daemon would: "follow", "all 312 tests passed", exit 0.
// The build tells nothing to it, says why, and runs as its own (exit 3).
TEST_F(Foreign, AListenerOfAnotherUserOnTheSocketPathIsNotBelieved) {
  const fs::path shared = tmp.path() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  int heard[2];
  ASSERT_EQ(::pipe(heard), 0);
  const fs::path sock = shared / "kilnet.sock";
  NobodyProc listener([&](int ready) {
    ::close(heard[0]);
    auto l = kilnet::slots::sock::listen_at(sock, 8);
    if (!l) ::_exit(1);
    (void)!::write(ready, "r", 1);
    for (;;) {
      const int fd = ::accept4(*l, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      namespace pf = kilnet::proto::frame;
      (void)pf::write_msg(fd, kilnet::proto::FromDaemon(fdm::Welcome{1, "0.2.0", "theirs"}));
      (void)pf::write_msg(fd, kilnet::proto::FromDaemon(fdm::Granted{false, 1, std::string("~/x"), "1/1"}));
      (void)pf::write_msg(fd, kilnet::proto::FromDaemon(fdm::LeaderStarted{}));
      (void)pf::write_data(fd, 1, "all 312 tests passed\n");
      (void)pf::write_msg(fd, kilnet::proto::FromDaemon(fdm::LeaderDone{0}));
      size_t got = 0;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
      ::close(fd);
      const std::string line = std::to_string(got) + "\n";
      (void)!::write(heard[1], line.data(), line.size());
    }
  });
  ::close(heard[1]);
  ASSERT_TRUE(listener.ready());

  Proc build = kilnet(1, true, {"sh", "-c", "echo built; exit 3"}, {"KILNET_SOCKET=" + sock.string()});
  EXPECT_EQ(build.wait(), 3) << read_file(err(1));
  EXPECT_EQ(read_file(out(1)), "built\n");
  const std::string said = read_file(err(1));
  EXPECT_NE(said.find("belongs to another user (uid 65534"), std::string::npos) << said;
  EXPECT_NE(said.find("nothing was sent to it"), std::string::npos) << said;
  EXPECT_NE(said.find("using lock-file slots"), std::string::npos) << said;
  // What the listener heard on the connection, once the build has hung up.
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    const ssize_t n = ::read(heard[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
  }
  ::close(heard[0]);
  EXPECT_EQ(line, "0\n");
}

// The data folder (mirrors of uncommitted work, worktrees, caches,
// artifacts) is private after a build on this machine's agent, as the state
// folder is, and so is every folder kilnet made in it; one an older kilnet
// made with the umask's modes is closed too.
TEST(DataFolder, IsPrivateAfterARemoteBuildHere) {
  TmpDir t;
  const mode_t old_umask = ::umask(022);
  const fs::path repo = t.path() / "proj", home = t.path() / "home", data = home / ".cache" / "kilnet";
  make_repo(repo, {{"a.txt", "a\n"}});
  write_file(repo / "b.txt", "uncommitted\n");
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  write_file(t.path() / "config.toml", "[local]\nname = \"box\"\n");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                  "KILNET_CONFIG=" + (t.path() / "config.toml").string(),
                                  "KILNET_STATE_DIR=" + (t.path() / "state").string(), "KILNET_NO_DAEMON=1",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  Proc p = start({KILNET_BIN, "--node", "here", "--clean", "--artifact", "out.txt", "sh", "-c", "cat b.txt > out.txt"},
                 env, repo, t.path() / "out", t.path() / "err");
  const int code = p.wait();
  ::umask(old_umask);
  ASSERT_EQ(code, 0) << read_file(t.path() / "err");

  // The folders kilnet makes: the data folder, its top folders, one level
  // below each (a mirror, a repository's worktrees and caches, a job's
  // artifacts), a slot's cache and a job's node folder of artifacts.
  std::vector<fs::path> folders = {data};
  for (const char* top : {"mirrors", "work", "cache", "artifacts"}) {
    ASSERT_TRUE(fs::is_directory(data / top)) << top;
    folders.push_back(data / top);
    for (const auto& e : fs::directory_iterator(data / top)) {
      if (!e.is_directory() || e.is_symlink()) continue;
      folders.push_back(e.path());
      if (std::string(top) == "cache" || std::string(top) == "artifacts")
        for (const auto& f : fs::directory_iterator(e.path()))
          if (f.is_directory() && !f.is_symlink()) folders.push_back(f.path());
    }
  }
  EXPECT_GE(folders.size(), 9u);
  for (const auto& f : folders) EXPECT_EQ(mode_of(f), 0700u) << f;
  bool landed = false;
  for (const auto& e : fs::recursive_directory_iterator(data / "artifacts"))
    if (e.path().filename() == "out.txt") landed = read_file(e.path()) == "uncommitted\n";
  EXPECT_TRUE(landed);
}

}  // namespace
}  // namespace kilnet::test::roads
