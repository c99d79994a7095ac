// The slot daemon as a process: its socket bound, connections accepted and
// handed to threads, its descriptor limit, its signals and its end.
#include "slots/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "platform/filetimes.hpp"
#include "platform/pipes.hpp"
#include "platform/signals.hpp"
#include "platform/proclimits.hpp"
#include "proto/frame.hpp"
#include "slots/client.hpp"
#include "slots/daemon_parts.hpp"
#include "util/errno.hpp"

// Builds with AddressSanitizer check for leaks before the daemon ends.
#if defined(__SANITIZE_ADDRESS__)
#define KILNET_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KILNET_LEAK_CHECK 1
#endif
#endif
#ifdef KILNET_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace kilnet::slots {

using namespace std::chrono_literals;
using namespace daemon::detail;

void daemon::detail::say(const std::string& line) {
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::atomic<const char*> daemon::detail::g_socket_path{nullptr};

void daemon::detail::die(const std::string& why) {
  say("kilnet daemon: internal error: " + why + "; stopping\n");
  if (const char* p = g_socket_path.load()) unlink(p);
  _exit(1);
}

void daemon::detail::stop(const std::string& why) {
  say("kilnet daemon: " + why + "; stopping\n");
  if (const char* p = g_socket_path.load()) unlink(p);
  _exit(1);
}

std::string daemon::detail::limit_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory (the daemon's memory limit is reached)";
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code() == std::errc::resource_unavailable_try_again)
      return "the limit on this account's processes and threads (or on the daemon's memory) is reached (" +
             std::string(se->what()) + ")";
    if (se->code() == std::errc::not_enough_memory) return "out of memory (" + std::string(se->what()) + ")";
  }
  return e.what();
}

std::optional<Mtime> daemon::detail::mtime_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  const timespec& t = platform::modified_time(st);
  return Mtime{static_cast<int64_t>(t.tv_sec), static_cast<int64_t>(t.tv_nsec)};
}

namespace {

constexpr int kMallocArenas = 2;

}  // namespace

// The accepting side of the listening socket, passed from thread to thread.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(int listener, std::shared_ptr<Shared> shared, std::string node, fs::path socket)
      : listener_(listener),
        shared_(std::move(shared)),
        node_(std::move(node)),
        socket_(std::move(socket)),
        // Out of descriptors, a client would only see its connection hang
        // and time out, and take the daemon for absent; this spare one lets
        // it be told.
        spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
        most_(daemon::connections_within(daemon::descriptor_limit())) {}
  // A pool thread takes the next turn; false (with the reason) when no
  // thread could be started.
  static bool next(const std::shared_ptr<Acceptor>& a, std::string& why);

 private:
  // Accepts until a client comes, then serves it.
  void take_turn();
  // Tells a client this daemon cannot take it (it builds on lock files).
  static void refuse(int fd, const std::string& why);

  const int listener_;
  const std::shared_ptr<Shared> shared_;
  const std::string node_;
  const fs::path socket_;
  util::Fd spare_;
  // Connections being served, and the most that the descriptor limit
  // leaves room for beside what counting holders and refusing clients need.
  std::atomic<size_t> live_{0};
  const size_t most_;

  // Accept failures (no descriptors left) back off up to 2 s and are said
  // once per streak and then every 30 s, not ten times a second.
  std::chrono::milliseconds backoff_ = 100ms;
  std::optional<std::chrono::steady_clock::time_point> last_said_;
  uint64_t failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> thread_said_;
};

static char g_sig_path[4096];
// In builds that check for leaks, the handler hands the end to a thread
// through this pipe: the check cannot run inside a signal handler.
static int g_end_pipe = -1;

void daemon::on_exit_signal(int, siginfo_t*, void*) {
  if (g_sig_path[0] != '\0') unlink(g_sig_path);
  const char byte = 1;
  if (g_end_pipe >= 0 && ::write(g_end_pipe, &byte, 1) == 1) return;
  _exit(0);
}

void daemon::end_process() {
#ifdef KILNET_LEAK_CHECK
  // Ends the process itself (with the sanitizer's status) when it finds a leak.
  __lsan_do_leak_check();
#endif
  _exit(0);
}

// The thread that ends the daemon for a signal in builds that check for
// leaks; elsewhere the handler ends it at once.
static void start_ender() {
#ifdef KILNET_LEAK_CHECK
  int fds[2];
  if (platform::pipe_cloexec(fds, false) != 0) return;
  try {
    std::thread([rd = fds[0]] {
      char byte;
      while (::read(rd, &byte, 1) < 0 && errno == EINTR) {
      }
      daemon::end_process();
    }).detach();
  } catch (const std::exception&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  g_end_pipe = fds[1];
#endif
}

// Creates dir and its missing parents with mode 0700; true when dir itself was made here.
static std::expected<bool, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return false;
  fs::path norm = dir.lexically_normal();
  if (!norm.has_filename()) norm = norm.parent_path();  // "a/b/" names "a/b"
  fs::path acc;
  bool made_leaf = false;
  for (const auto& part : norm) {
    acc /= part;
    if (acc == acc.root_path()) continue;
    if (mkdir(acc.c_str(), 0700) == 0) {
      made_leaf = true;
      continue;
    }
    if (errno == EEXIST && fs::is_directory(acc, ec)) {
      made_leaf = false;
      continue;
    }
    return std::unexpected("cannot create " + dir.native() + ": " + util::errno_text(errno == EEXIST ? ENOTDIR : errno));
  }
  return made_leaf;
}

std::expected<Daemon, std::string> Daemon::bind(const config::Config& cfg) {
  fs::path state = cfg.state_dir();
  auto made = make_dirs(state);
  if (!made) return std::unexpected(made.error());
  if (*made) {
    chmod(state.c_str(), 0700);  // the umask may have taken bits away
  } else {
    // An existing folder is the user's choice (KILNET_STATE_DIR=/tmp); say so
    // rather than changing its mode.
    struct stat st {};
    if (stat(state.c_str(), &st) == 0 && (st.st_mode & 077))
      say("kilnet daemon: warning: " + state.native() + " is open to other users; the socket itself is not\n");
  }

  fs::path lock_path = state / "daemon.lock";
  auto lock = util::FileLock::open(lock_path, O_WRONLY | O_CREAT, 0666);
  if (!lock) return std::unexpected("cannot open " + lock_path.native() + ": " + lock.error());
  // A client checking whether a daemon is alive holds the lock for an
  // instant; only a lock that stays taken means another daemon.
  auto until = std::chrono::steady_clock::now() + 500ms;
  for (;;) {
    if (lock->try_exclusive()) break;
    if (const int e = errno; e != EWOULDBLOCK)
      return std::unexpected("cannot lock " + lock_path.native() + ": " + util::errno_text(e));
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected("a kilnet daemon is already running for " + state.native());
    std::this_thread::sleep_for(25ms);
  }

  // Spools are unnamed; a name is left only by a daemon killed in the
  // instant between making and unlinking one.
  Spool::clean_leftovers(state);

  fs::path socket = cfg.socket_path();
  // Only a socket that nobody answers on is ours to remove: never a file a
  // mistyped KILNET_SOCKET names, never a live daemon's socket shared with
  // another state folder.
  if (sock::probe(socket) == sock::PathState::Stale) unlink(socket.c_str());
  // Created owner-only: a chmod after bind would leave a moment in which
  // the socket has the umask's mode.
  const mode_t umask_before = ::umask(0177);
  auto lfd = sock::listen_at(socket, 128);
  ::umask(umask_before);
  if (!lfd) return std::unexpected(lfd.error());
  util::Fd listener(*lfd);
  if (chmod(socket.c_str(), 0600) != 0) {
    const int e = errno;
    return std::unexpected("cannot restrict " + socket.native() + ": " + util::errno_text(e));
  }

  Daemon d;
  d.socket_ = socket;
  d.node_ = cfg.local_name();
  d.listener_ = std::move(listener);
  d.lock_ = std::move(*lock);
  d.shared_ = std::make_shared<Shared>();
  Inner& in = d.shared_->inner;
  if (cfg.path) in.config_mtime = mtime_of(*cfg.path);
  in.use_config(cfg);
  // Builds that fell back to lock-file slots while no daemon ran count from
  // the first request on, not only from the first tick.
  daemon::refresh_foreign(in);
  in.last_broadcast = std::chrono::steady_clock::now();
  return d;
}

void Daemon::serve() {
  platform::ignore_signal(SIGPIPE);  // a client that goes away must not end the daemon
  const std::string& p = socket_.native();
  if (p.size() < sizeof g_sig_path) {
    std::memcpy(g_sig_path, p.c_str(), p.size() + 1);
    g_socket_path = g_sig_path;
  }
  start_ender();
  // For good, and even when ignored on entry: the daemon always ends
  // cleanly on these.
  platform::SignalHandlers exit_handlers({SIGTERM, SIGINT}, daemon::on_exit_signal,
                                         {.keep_ignored = false, .restart = false, .block_the_set = false});
  exit_handlers.keep();

  auto shared = shared_;
  try {
    start_ticker(shared);
  } catch (const std::exception& e) {
    stop("cannot start the ticker thread: " + limit_text(e));
  }

  say("kilnet daemon " + std::string(proto::VERSION) + " serving " + socket_.native() + " for node " + node_ +
      " (pid " + std::to_string(getpid()) + ")\n");
  auto acceptor = std::make_shared<Acceptor>(listener_.get(), shared, node_, socket_);
  if (std::string why; !Acceptor::next(acceptor, why)) stop("cannot start a connection thread: " + why);
  for (;;) ::pause();
}

// One thread at a time accepts. The thread that accepts a client serves it
// itself, and hands the accepting on to a thread it held beforehand once the
// client has its first answer (or would be waited for): the client's first
// answer then waits for no other thread to be woken, nor shares a processor
// with one.
bool Acceptor::next(const std::shared_ptr<Acceptor>& a, std::string& why) {
  try {
    threads().run([a] { a->take_turn(); });
    return true;
  } catch (const std::exception& e) {
    why = limit_text(e);
    return false;
  }
}

void Acceptor::refuse(int fd, const std::string& why) {
  // Its greeting is not read: a refusal needs none.
  (void)proto::frame::write_msg(fd, proto::FromDaemon(fd_::Error{std::string(client::kCannotAccept) + ": " + why}));
  close(fd);
}

void Acceptor::take_turn() {
  for (;;) {
    int fd = sock::accept_conn(listener_);
    bool refused = false;
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_) {
      const int e = errno;
      spare_.reset();
      if (int c = sock::accept_conn(listener_); c >= 0) {
        refused = true;
        refuse(c, util::errno_text(e));
      }
      spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      errno = e;
    }
    if (fd < 0) {
      const int e = errno;
      ++failures_;
      auto now = std::chrono::steady_clock::now();
      if (!last_said_ || now - *last_said_ >= 30s) {
        say(std::string("kilnet daemon: accept failed: ") + util::errno_text(e) +
            (failures_ > 1 ? " (" + std::to_string(failures_) + " times)" : std::string()) + "\n");
        last_said_ = now;
      }
      if (refused) continue;  // that client has its answer; the next may be waiting
      std::this_thread::sleep_for(backoff_);
      backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, 2000ms);
      continue;
    }
    backoff_ = 100ms;
    failures_ = 0;
    last_said_.reset();
    // Every connection costs descriptors (its socket, its place in the
    // lock-file queue while it waits): past the most the limit allows, the
    // client is told at once and queues on lock files in its arrival order,
    // and the descriptors the ticker needs to count holders stay free.
    if (live_.fetch_add(1) >= most_) {
      live_.fetch_sub(1);
      refuse(fd, "it serves " + std::to_string(most_) + " clients already, as many as its descriptor limit allows");
      continue;
    }
    // The pool hands the turn over under its lock: the next thread sees
    // this one's counters as they were left. Without a thread for the next
    // turn, this one goes on accepting, and this client is told.
    std::string why;
    ThreadPool::Held turn;
    try {
      turn = threads().hold([a = shared_from_this()] { a->take_turn(); });
    } catch (const std::exception& e) {
      why = limit_text(e);
    }
    if (!turn) {
      live_.fetch_sub(1);
      refuse(fd, "cannot start a thread for this connection: " + why);
      if (!thread_said_ || std::chrono::steady_clock::now() - *thread_said_ >= 30s) {
        say("kilnet daemon: cannot start a connection thread (" + why + "); refusing clients until one can start\n");
        thread_said_ = std::chrono::steady_clock::now();
      }
      continue;
    }
    try {
      daemon::handle(fd, shared_, node_, socket_, [&] { threads().start(turn); });
    } catch (const std::exception& e) {
      // Out of memory before the connection had its footing: it ends, the
      // daemon goes on. Its descriptor may leak; the limit caps those.
      try {
        say("kilnet daemon: connection ended: " + limit_text(e) + "\n");
      } catch (...) {
      }
    }
    threads().start(turn);  // when handle() did not get that far
    live_.fetch_sub(1);
    return;
  }
}

size_t daemon::descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(rl.rlim_cur);
}

size_t daemon::connections_within(size_t limit) {
  if (limit <= kSpareDescriptors) return 1;
  return std::max<size_t>((limit - kSpareDescriptors) / 2, 1);
}

void daemon::raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rlimit want = rl;
  want.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  // An unlimited hard limit is not a number the kernel takes for the soft
  // one: its own ceiling is.
  if (rl.rlim_max == RLIM_INFINITY) {
    const uint64_t ceiling = platform::open_files_ceiling().value_or(0);
    want.rlim_cur = ceiling > rl.rlim_cur ? static_cast<rlim_t>(ceiling) : rl.rlim_cur;
    if (want.rlim_cur > rl.rlim_cur && setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  }
  say("kilnet daemon: cannot raise the descriptor limit from " + std::to_string(rl.rlim_cur) + ": " +
      util::errno_text(errno) + "\n");
}

std::string serve(const config::Config& cfg) {
  // Every waiting client costs descriptors; the soft limit (1024 in many
  // sessions) is lifted to the hard one before any is taken.
  daemon::raise_descriptor_limit();
  // glibc gives every thread that allocates at once an arena of its own,
  // and keeps it: resident memory would follow the most clients ever
  // served together. The daemon's threads take one lock for nearly all
  // they do, so a couple of arenas cost no waiting.
  platform::limit_malloc_arenas(kMallocArenas);
  auto d = Daemon::bind(cfg);
  if (!d) return d.error();
  d->serve();
}

}  // namespace kilnet::slots