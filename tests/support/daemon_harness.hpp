#pragma once
// Test helpers for the slot daemon: short temporary state folders, a daemon
// in a process of its own, and a raw-frame client that speaks the protocol
// byte by byte.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/envvar.hpp"
#include "support/files.hpp"
#include "support/tmpdir.hpp"
#include "proto/frame.hpp"
#include "proto/msg.hpp"

namespace kilnet::test::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For the tests that bring in this namespace alone.
using kilnet::test::read_file;
using kilnet::test::TmpDir;
using kilnet::test::write_file;

// Polls cond every 10 ms until it holds or the limit passes.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

inline bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// A line of /proc/<pid>/status in KiB (0 when unknown).
inline uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}
// Resident set size of a process in KiB (0 when unknown).
inline uint64_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
// The most it was ever resident, in KiB.
inline uint64_t peak_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

// The environment a daemon and its clients share.
struct DaemonEnv {
  EnvGuard guard;
  fs::path state;   // KILNET_STATE_DIR
  fs::path config;  // KILNET_CONFIG
  fs::path lockroot;  // KILNET_LOCKROOT
  fs::path socket() const { return state / "kilnet.sock"; }

  explicit DaemonEnv(const TmpDir& t) : state(t / "st"), config(t / "config.toml"), lockroot(t / "legacy") {
    // apply() changes these; they are put back as they were.
    for (const char* k : {"KILNET_STATE_DIR", "KILNET_CONFIG", "KILNET_LOCKROOT", "KILNET_SOCKET", "KILNET_NO_DAEMON",
                          "XDG_CONFIG_HOME", "HOME"})
      guard.save(k);
    fs::create_directories(lockroot);
  }
  // An empty config path: no KILNET_CONFIG, and the usual places are empty
  // folders of the test.
  void apply() const {
    setenv("KILNET_STATE_DIR", state.c_str(), 1);
    if (config.empty()) {
      unsetenv("KILNET_CONFIG");
      setenv("XDG_CONFIG_HOME", (lockroot.parent_path() / "xdg").c_str(), 1);
      setenv("HOME", (lockroot.parent_path() / "home").c_str(), 1);
    } else {
      setenv("KILNET_CONFIG", config.c_str(), 1);
    }
    setenv("KILNET_LOCKROOT", lockroot.c_str(), 1);
    unsetenv("KILNET_SOCKET");
    unsetenv("KILNET_NO_DAEMON");
  }
};

// A daemon in a child process: the built executable's `kilnet --serve`.
struct DaemonProc {
  pid_t pid = -1;
  fs::path log;

  // uid != 0: the child drops to that user and group before exec. exe: the
  // kilnet to run (that user must be able to reach it).
  // in_child: runs in the child just before exec (limits, signal dispositions).
  static DaemonProc start(const DaemonEnv& env, const fs::path& log, uid_t uid = 0, bool wait_ready = true,
                          const fs::path& exe = KILNET_BIN, void (*in_child)() = nullptr) {
    DaemonProc d;
    d.log = log;
    pid_t pid = fork();
    if (pid == 0) {
      env.apply();
      // Freed memory is handed back quickly so that memory figures mean something.
      setenv("ASAN_OPTIONS", "quarantine_size_mb=4:detect_leaks=0", 1);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (fd >= 0) {
        dup2(fd, 2);
        close(fd);
      }
      if (uid != 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(120);
      }
      if (in_child) in_child();
      execl(exe.c_str(), exe.c_str(), "--serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    d.pid = pid;
    if (wait_ready) {
      bool ok = eventually([&] { return fs::exists(env.socket()) && read_file(log).find("serving") != std::string::npos; }, 20s);
      if (!ok) {
        d.stop();
      }
    }
    return d;
  }
  bool running() const {
    if (pid <= 0) return false;
    int st;
    return waitpid(pid, &st, WNOHANG) == 0;
  }
  // Waits for the end; the wait status or -1.
  int wait(std::chrono::milliseconds limit = 10s) {
    if (pid <= 0) return -1;
    int st = -1;
    bool done = eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit);
    if (!done) return -1;
    pid = -1;
    return st;
  }
  int stop(int sig = SIGTERM) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int st = wait();
    if (st == -1 && pid > 0 && kHandlersMayBeSkipped) {
      kill(pid, sig);
      st = wait();
    }
    if (st == -1 && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      pid = -1;
    }
    return st;
  }
  ~DaemonProc() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
    }
  }
  DaemonProc() = default;
  DaemonProc(DaemonProc&& o) noexcept : pid(std::exchange(o.pid, -1)), log(std::move(o.log)) {}
  DaemonProc& operator=(DaemonProc&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(log, o.log);
    return *this;
  }
};

inline int connect_raw(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::string raw_frame(uint8_t kind, std::optional<uint8_t> stream, const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(1 + (stream ? 1 : 0) + payload.size());
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
  out.push_back(static_cast<char>(kind));
  if (stream) out.push_back(static_cast<char>(*stream));
  return out + payload;
}

// A client that writes and reads frames itself.
struct RawClient {
  int fd = -1;
  explicit RawClient(const fs::path& socket) : fd(connect_raw(socket)) {}
  RawClient(RawClient&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool ok() const { return fd >= 0; }

  bool write_bytes(const std::string& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool send_json(const std::string& json) { return write_bytes(raw_frame(1, std::nullopt, json)); }
  bool send(const proto::ToDaemon& m) { return send_json(proto::encode(m)); }
  bool send_data(uint8_t stream, const std::string& bytes) { return write_bytes(raw_frame(2, stream, bytes)); }

  // The next frame; nothing on time-out or end of stream (eof tells which).
  std::optional<proto::Frame> frame(std::chrono::milliseconds limit = 10s, bool* eof = nullptr) {
    if (eof) *eof = false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return std::nullopt;
    auto f = proto::frame::read_frame(fd);
    if (!f || !*f) {
      if (eof) *eof = true;
      return std::nullopt;
    }
    return std::move(**f);
  }
  // The next message, skipping data frames and pings.
  std::optional<proto::FromDaemon> msg(std::chrono::milliseconds limit = 10s, bool skip_ping = true) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = frame(left);
      if (!f) return std::nullopt;
      if (!f->is_msg()) continue;
      auto m = proto::decode<proto::FromDaemon>(f->bytes);
      if (!m) return std::nullopt;
      if (skip_ping && std::holds_alternative<proto::from_daemon::Ping>(*m)) continue;
      return std::move(*m);
    }
  }
  template <class T>
  std::optional<T> expect(std::chrono::milliseconds limit = 10s) {
    auto m = msg(limit);
    if (!m) return std::nullopt;
    if (auto* t = std::get_if<T>(&*m)) return *t;
    ADD_FAILURE() << "unexpected message " << proto::debug(*m);
    return std::nullopt;
  }
  // True when the daemon closes the connection within the limit.
  bool closed_within(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool eof = false;
      auto f = frame(100ms, &eof);
      if (eof) return true;
      (void)f;
    }
    return false;
  }
  bool hello(uint32_t pid = static_cast<uint32_t>(getpid())) {
    if (!send(proto::to_daemon::Hello{proto::DAEMON_PROTO, pid})) return false;
    return expect<proto::from_daemon::Welcome>().has_value();
  }
};

inline proto::AcquireReq request(std::vector<std::string> keys, uint32_t pid = static_cast<uint32_t>(getpid()),
                                 std::optional<std::string> coalesce = std::nullopt, uint64_t enqueued = 0) {
  proto::AcquireReq r;
  r.pid = pid;
  r.label = "~/proj";
  r.cwd = "/tmp";
  r.command = "make";
  for (auto& k : keys) r.resources.push_back({k, std::nullopt});
  r.coalesce_key = std::move(coalesce);
  r.enqueued_at_ms = enqueued;
  return r;
}

}  // namespace kilnet::test::daemon
