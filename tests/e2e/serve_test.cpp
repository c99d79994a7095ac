// `kilnet --serve` run as a child: it binds its socket, refuses a second
// daemon for the same state folder, and removes its socket on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program.hpp"
#include "support/tmpdir.hpp"

namespace kilnet::test {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symlink to a socket does not count; a missing path gives false.
bool socket_at(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(Serve, BindsRefusesASecondDaemonAndUnlinksOnSigterm) {
  TmpDir t;
  const fs::path& dir = t.path();
  // Writes an empty file so the config path given to the child exists.
  std::ofstream(dir / "c.toml") << "";
  // The child sees only these variables, so all its files land under the temporary folder.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                  "KILNET_CONFIG=" + (dir / "c.toml").string(),
                                  "KILNET_STATE_DIR=" + (dir / "st").string(),
                                  "KILNET_LOCKROOT=" + (dir / "locks").string()};
  std::vector<char*> argv = {const_cast<char*>(KILNET_BIN), const_cast<char*>("--serve"), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stderr goes to /dev/null, keeping its messages out of the test output.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, KILNET_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  fs::path sock = dir / "st" / "kilnet.sock";
  // Polls every 25 ms, at most 200 times, so the daemon gets about 5 s to create its socket.
  for (int i = 0; i < 200 && !socket_at(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(socket_at(sock));
  struct stat st{};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, which must be owner read and write alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same environment, so the second daemon uses the same state folder and socket path.
  Ran second = run_program({KILNET_BIN, "--serve"}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.err.starts_with("kilnet: ")) << second.err;
  EXPECT_TRUE(socket_at(sock)) << "the refused daemon must leave the live socket alone";

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Waiting until the daemon has exited means its SIGTERM cleanup is over before the socket is
  // checked.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(fs::exists(sock));
}

}  // namespace
}  // namespace kilnet::test
