#include "build/local.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "proto/frame.hpp"
#include "proto/msg.hpp"
#include "slots/client.hpp"
#include "build/coalesce.hpp"
#include "exec/exec.hpp"
#include "exec/load.hpp"
#include "slots/fsslots.hpp"
#include "git/git.hpp"
#include "slots/legacy.hpp"
#include "exec/summary.hpp"
#include "platform/doorbell.hpp"
#include "util/errno.hpp"
#include "util/host.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

extern char** environ;

namespace kilnet::build::local {

namespace resources = kilnet::config::resources;
namespace fd_msg = proto::from_daemon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace legacy = slots::legacy;
namespace summary = exec::summary;
using git::Git;
using slots::Claim;
using slots::DaemonConn;
using slots::FsFailure;
using slots::FsSlots;
using slots::WaitState;
using slots::Recv;
using slots::RecvClosed;
using slots::RecvFrame;
using slots::RecvTimeout;

namespace {

uint64_t ms_of(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The environment lookup that planning gets: the snapshot, by exact name.
config::EnvLookup snapshot_lookup(const EnvPairs& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : env)
      if (k == name) return v;
    return std::nullopt;
  };
}

bool has_nonempty(const EnvPairs& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name && !kv.second.empty(); });
}

std::mutex& stream_lock(int fd) {
  static std::mutex out, err;
  return fd == 1 ? out : err;
}

// ---- the child in flight, as signal handlers see it

constexpr pid_t kNoChild = 0;
constexpr pid_t kStarting = -1;
std::atomic<pid_t> g_child{kNoChild};
std::atomic<int> g_held{0};  // a signal for a child being started
std::atomic<int> g_interrupt{0};  // the last signal kilnet got while a child was in flight
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The program a spawn reported as missing exists after all: its #! line
// names an interpreter that does not. Answers that interpreter.
std::optional<std::string> missing_interpreter(const std::string& word, const fs::path& dir) {
  if (word.empty()) return std::nullopt;
  std::optional<fs::path> file;
  if (word.find('/') != std::string::npos) {
    fs::path p = word;
    file = p.is_absolute() ? p : dir / p;
  } else {
    file = which(word);
  }
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  char head[256] = {};
  in.read(head, sizeof head - 1);
  std::string first(head, static_cast<size_t>(in.gcount()));
  first = first.substr(0, first.find('\n'));
  if (!first.starts_with("#!")) return std::nullopt;
  std::string_view rest = std::string_view(first).substr(2);
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(b);
  std::string interp(rest.substr(0, rest.find_first_of(" \t\r")));
  // The system looks interpreters up by path only.
  struct stat ist {};
  if (interp.find('/') != std::string::npos && ::stat(interp.c_str(), &ist) == 0) return std::nullopt;
  return interp;
}

// Can the program surely not start, as the child would look for it (on
// this process's PATH, relative names from the build's folder)? ENOENT when
// every candidate is missing, EACCES when what is there is not a runnable
// file (a folder, a file without execute permission). Anything that might
// run, or any other error, is left for the start itself to report.
std::optional<int> unrunnable(const std::string& word, const fs::path& dir) {
  if (word.empty()) return std::nullopt;
  // 0: runnable (or unknown), ENOENT or EACCES.
  auto look = [&](const fs::path& candidate) {
    fs::path p = candidate.is_absolute() ? candidate : dir / candidate;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ENOENT : 0;
    if (!S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) return EACCES;
    return 0;
  };
  if (word.find('/') != std::string::npos) {
    int e = look(word);
    return e ? std::optional<int>(e) : std::nullopt;
  }
  const char* env_path = ::getenv("PATH");
  std::string_view rest = env_path ? env_path : "/bin:/usr/bin";
  bool denied = false;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    int e = look(entry.empty() ? fs::path(word) : fs::path(entry) / word);
    if (e == 0) return std::nullopt;
    denied = denied || e == EACCES;
    if (colon == std::string_view::npos) return denied ? EACCES : ENOENT;
    rest.remove_prefix(colon + 1);
  }
}

// KILNET_DEBUG set and not empty: notes on how kilnet decided.
bool debugging(const EnvPairs& env) {
  return std::ranges::any_of(env, [](const auto& kv) { return kv.first == "KILNET_DEBUG" && !kv.second.empty(); });
}

// Could git find a work tree here? Not without a ".git" in the folder or
// one of its parents (git runs for the key without GIT_DIR and
// GIT_WORK_TREE): such builds skip starting git for a key they cannot get.
bool under_git(const fs::path& dir) {
  std::error_code ec;
  fs::path d = fs::absolute(dir, ec);
  if (ec) return true;
  for (int depth = 0; depth < 256; ++depth) {
    struct stat st {};
    if (::lstat((d / ".git").c_str(), &st) == 0) return true;
    if (!d.has_relative_path()) return false;
    d = d.parent_path();
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sinks

void write_stream(int fd, std::string_view bytes) {
  std::lock_guard lk(stream_lock(fd));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void StdSink::out(std::string_view bytes) { write_stream(1, bytes); }
void StdSink::err(std::string_view bytes) { write_stream(2, bytes); }
void StdSink::note(std::string_view text) { write_stream(2, "kilnet: " + std::string(text) + "\n"); }

// ---------------------------------------------------------------------------
// Options

LocalOpts::LocalOpts(std::vector<std::string> argv_, fs::path dir_)
    : argv(std::move(argv_)), dir(std::move(dir_)), input_shared(input_shareable(0)) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
}

uint64_t LocalOpts::warn_after() const { return hold_warn_by_load ? exec::hold_warn_for_load(hold_warn) : hold_warn; }

// ---------------------------------------------------------------------------
// Small pieces

std::string queue_line(uint32_t position, uint32_t total, std::string_view slots,
                       const std::optional<proto::JobInfo>& oldest, const std::vector<std::string>& waiting_for,
                       uint64_t warn_s) {
  // A daemon or node of an older version may count its queue without this
  // waiter: it is never shown behind more waiters than there are.
  total = std::max(total, position);
  std::string line;
  if (!oldest) {
    line = fmt::format("queued #{} of {} \u2014 {} slots busy, waiting for the head of the queue\u2026", position,
                       total, slots);
  } else {
    uint64_t age = oldest->age_ms / 1000;
    std::string warn;
    if (age >= warn_s)
      warn = fmt::format(
          " \u26a0 held {}s \u2014 likely RUNNING an app under kilnet, not building; use --then or launch the app "
          "unwrapped",
          age);
    const std::string label =
        oldest->state.empty() ? oldest->label : fmt::format("{} ({})", oldest->label, oldest->state);
    line = fmt::format("queued #{} of {} \u2014 {} slots busy (oldest pid {} {}, {}s)\u2026{}", position, total, slots,
                       oldest->pid, label, age, warn);
  }
  std::string others;
  for (const auto& w : waiting_for) {
    if (w.starts_with("cpu ")) continue;
    if (!others.empty()) others += ", ";
    others += w;
  }
  if (!others.empty()) line += fmt::format(" [waiting for {}]", others);
  return line;
}

std::optional<fs::path> which(std::string_view name, const std::optional<std::string>& path) {
  if (!path || name.empty()) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> which(std::string_view name) {
  const char* p = ::getenv("PATH");
  return which(name, p ? std::optional<std::string>(p) : std::nullopt);
}

void hung(const config::Config& cfg, const std::vector<std::string>& argv, const fs::path& dir, Sink& sink,
          const TeeFn& tee, const exec::hang::Hang& h) {
  std::string msg = exec::hang::message(h);
  sink.note(msg);
  if (tee) tee(exec::STDERR, "kilnet: " + msg + "\n");
  exec::hang::log(cfg.state_dir(), exec::hang::local_record(cfg.local_name(), static_cast<uint32_t>(::getpid()), dir, argv, h));
}

// ---------------------------------------------------------------------------
// Signals

bool relay_signal(int sig, bool forward) noexcept {
  pid_t c = g_child.load();
  if (c == kNoChild) return false;
  g_interrupt.store(sig);
  if (!forward) return true;
  // The build runs in a process group of its own (pgid = its pid): the
  // signal reaches everything it started, not only its first process.
  if (c > 0) {
    ::kill(-c, sig);
    return true;
  }
  // Being started: leave the signal for started(), unless the pid appeared
  // meanwhile; whoever takes it from g_held sends it, so it goes out once.
  g_held.store(sig);
  c = g_child.load();
  if (c > 0) {
    int s = g_held.exchange(0);
    if (s != 0) ::kill(-c, s);
  }
  return true;
}

pid_t child_in_flight() noexcept { return g_child.load(); }

InFlight::InFlight() noexcept {
  g_held.store(0);
  g_interrupt.store(0);
  g_child.store(kStarting);
}

bool InFlight::interrupted() const noexcept { return g_interrupt.load() != 0; }

void InFlight::started(pid_t pid) noexcept {
  if (pid <= 0) return;
  g_child.store(pid);
  int s = g_held.exchange(0);
  if (s != 0) ::kill(-pid, s);
}

InFlight::~InFlight() {
  g_child.store(kNoChild);
  g_held.store(0);
}

// ---------------------------------------------------------------------------
// Running the command

RunResult run_command(const config::Config& cfg, const resources::Plan& plan, const LocalOpts& opts, bool piped,
                      Sink& sink, const PidFn& on_pid, const TeeFn& tee, const EndFn& on_end, exec::Side* side) {
  exec::Spec spec;
  spec.argv = plan.argv;
  spec.cwd = opts.dir;
  spec.env = {{"KILNET_HELD", std::to_string(::getpid())}};
  // Its own process group: whoever stops the build (a relayed signal, the
  // daemon or the next slot holder after this client died) reaches all of it.
  spec.new_group = true;
  spec.keep_hup = true;  // kilnet passes SIGHUP on itself; ignored on entry stays ignored
  const std::string first = plan.argv.empty() ? std::string() : plan.argv.front();

  // Declared before the in-flight mark, so that the mark ends while the
  // child is still unreaped and its pid cannot name another process.
  std::optional<exec::Running> child;
  InFlight inflight;
  // on_end goes out once: as soon as the build is over (its slot is given
  // back then), before what it left behind has finished writing.
  bool told_end = false;
  auto tell_end = [&](const RunResult& r) {
    if (told_end) return;
    told_end = true;
    if (on_end) on_end(r);
  };
  auto ended = [&](RunResult r) {
    tell_end(r);
    return r;
  };
  auto spawned = exec::spawn(spec, piped);
  if (!spawned) {
    const auto& e = spawned.error();
    using Kind = exec::StartError::Kind;
    if (e.kind == Kind::NotFound) {
      // A script whose #! interpreter is missing fails the same way as a
      // missing program; say which one it is.
      if (auto interp = missing_interpreter(first, opts.dir)) {
        sink.note(fmt::format("{}: {}: bad interpreter: {}", first, *interp, util::errno_text(ENOENT)));
        return ended({126, std::nullopt});
      }
      sink.note(fmt::format("{}: command not found", first));
      return ended({127, std::nullopt});
    }
    sink.note(fmt::format("{}: {}", first, e.message));
    return ended({126, std::nullopt});
  }
  child.emplace(std::move(*spawned));
  inflight.started(child->pid());
  if (opts.hang_after) child->watch_hangs(*opts.hang_after);
  if (on_pid) on_pid(static_cast<uint32_t>(child->pid()));

  std::expected<exec::Outcome, std::string> outcome;
  summary::TestParser parser;
  if (piped) {
    outcome = child->pump([&](uint8_t stream, std::string_view bytes) {
      parser.feed(stream, bytes);
      if (stream == exec::STDOUT)
        sink.out(bytes);
      else
        sink.err(bytes);
      if (tee) tee(stream, bytes);
    }, std::nullopt, {}, side, [&](int code) {
      RunResult over;
      over.code = code;
      over.interrupted = inflight.interrupted();
      tell_end(over);
    });
  } else {
    outcome = child->wait_watched(side);
  }

  RunResult r;
  if (!outcome) {
    sink.note(outcome.error());
    r.code = 1;
  } else if (outcome->kind == exec::Outcome::Kind::Exited) {
    r.code = outcome->code;
  } else if (outcome->kind == exec::Outcome::Kind::Hung && outcome->hang) {
    hung(cfg, plan.argv, opts.dir, sink, tee, *outcome->hang);
    r.code = exec::hang::EXIT_HUNG;
  } else {
    r.code = 1;
  }
  if (piped) r.tests = parser.finish();
  r.interrupted = inflight.interrupted();
  return ended(std::move(r));
}

LocalOutcome direct(const config::Config& cfg, const resources::Plan& plan, const LocalOpts& opts, bool piped,
                    Sink& sink) {
  auto t0 = Clock::now();
  RunResult r = run_command(cfg, plan, opts, piped, sink, {}, {});
  LocalOutcome o;
  o.tests = std::move(r.tests);
  o.mode = "direct";
  o.code = r.code;
  o.duration_ms = ms_of(Clock::now() - t0);
  return o;
}

// ---------------------------------------------------------------------------
// The driver

namespace {

struct Build {
  const config::Config& cfg;
  const LocalOpts& opts;
  Sink& sink;
  const LeaveFn& leave;
  resources::Plan plan;
  bool piped = false;
  Clock::time_point start;  // the wait clock, shared by every road
  proto::AcquireReq req;

  Clock::duration waited() const { return Clock::now() - start; }
  bool timed_out() const { return waited() >= opts.timeout; }
  Clock::duration left_to_wait() const {
    auto w = waited();
    return w >= opts.timeout ? Clock::duration::zero() : Clock::duration(opts.timeout) - w;
  }
  bool wants_to_leave() const { return leave && leave(); }

  // Part of a followed build's output has reached the sink: running the
  // build here now would append a second run to the first one's start.
  bool passed_on = false;
  uint32_t followed_pid = 0;

  std::variant<LocalOutcome, std::string> daemon_road(DaemonConn conn);
  LocalOutcome lead(DaemonConn conn, const std::string& slots);
  LocalOutcome cut_short(const std::string& why);
  LocalOutcome lockfile_road();
  LocalOutcome lockfile_build(slots::FsGrant& grant, const std::optional<fs::path>& legacy_root);
  LocalOutcome lockfile_failure(const FsFailure& f, bool left);

  // Lock-file capacities and foreign holders, shared by both roads.
  uint32_t capacity(const proto::ResourceReq& r) const {
    if (r.cap) return std::max<uint32_t>(*r.cap, 1);
    return cfg.capacity(r.key);
  }
  // Lock-file capacities (by key, of lines without their own) and foreign
  // holders read while the daemon answers, for the first look at the slot
  // files once it grants.
  std::map<std::string, uint32_t> early_cap, early_foreign;
  void read_ahead() {
    for (const auto& r : req.resources) {
      if (!r.cap) early_cap.emplace(r.key, cfg.capacity(r.key));
      early_foreign.emplace(r.key, foreign(r.key));
    }
    slots::fsslots::prepare_notes();
  }
  uint32_t foreign(const std::string& key) const {
    if (!cfg.local.legacy_bridge.value_or(true)) return 0;
    if (key != "cpu" && !key.starts_with("lock:")) return 0;
    auto name = legacy::legacy_name(key);
    if (!name) return 0;
    return static_cast<uint32_t>(legacy::live_holders(cfg.legacy_root(), *name).size());
  }
  std::optional<slots::FsGrant> hold_lockfile_slots();
};

// A daemon grant also holds lock-file slots for as long as the build runs:
// builds that fall back to lock files (no daemon, a daemon killed or
// stopped) then count it, and so does a restarted daemon until this client
// announces itself again. The daemon granted it, so the request does not
// queue behind lock-file tickets; it only waits, rarely and briefly, for a
// lock-file build that took the last slot file after the daemon counted.
// While it waits it holds a ticket of its first arrival (unless the daemon
// still holds one for it), so that lock-file clients that came later let
// it go first.
// Nothing (no slot files) when lock-file slots cannot be used at all.
std::optional<slots::FsGrant> Build::hold_lockfile_slots() {
  FsSlots lf = FsSlots::in(cfg.state_dir());
  lf.announce = [this](const std::string& line) { sink.note(line); };
  auto cap = [this](const proto::ResourceReq& r) {
    if (auto it = early_cap.find(r.key); !r.cap && it != early_cap.end()) return std::max<uint32_t>(it->second, 1);
    return capacity(r);
  };
  auto frn = [this](const std::string& k) {
    if (auto it = early_foreign.find(k); it != early_foreign.end()) return it->second;
    return foreign(k);
  };
  std::optional<Clock::time_point> noted;
  // Rung when a slot file is released; the 50 ms look stays for what it
  // cannot hear (a silent bell, a release just before it started watching).
  std::optional<platform::Doorbell> bell;
  std::optional<slots::fsslots::HeldTicket> place;
  for (;;) {
    auto got = lf.take(req, cap, frn);
    // Later looks read them again.
    early_cap.clear();
    early_foreign.clear();
    if (!got) return std::nullopt;
    if (auto* g = std::get_if<slots::FsGrant>(&*got)) return std::move(*g);
    if (!noted) {
      sink.note(fmt::format("waiting for a lock-file build to free its slot ({})", std::get<std::string>(*got)));
      noted = Clock::now();
      if (!slots::fsslots::queued_as(lf.queue, req))
        if (auto t = slots::fsslots::hold_ticket(lf.queue, req)) place.emplace(std::move(*t));
      bell = platform::Doorbell::watch({lf.locks});
      continue;  // a release before the watch began would otherwise wait out the first look
    }
    bell->wait(50ms);
  }
}

// The exit code of a follower whose leader went away after part of its
// output was passed on: nothing was built here, and running it again is up
// to the caller.
constexpr int32_t EXIT_CUT_SHORT = 75;

LocalOutcome Build::cut_short(const std::string& why) {
  sink.note(why +
            " \u2014 part of the followed build's output was already passed on, so it is not run again here "
            "(the output would be two runs spliced together); run the command again");
  LocalOutcome o;
  o.followed = followed_pid;
  o.mode = "daemon";
  o.code = EXIT_CUT_SHORT;
  o.duration_ms = ms_of(waited());
  return o;
}

// The claim's daemon socket, served by the child's waits.
class ClaimSide final : public exec::Side {
 public:
  explicit ClaimSide(Claim& c) : claim_(c) {}
  int fd(short& events) override {
    auto w = claim_.wants();
    if (!w) return -1;
    events = w->events;
    return w->fd;
  }
  void ready(short revents) override { claim_.ready(revents); }

 private:
  Claim& claim_;
};

// Granted as leader: runs the build under a claim. A build interrupted
// through kilnet (SIGTERM, SIGHUP, Ctrl-C) is not a result to hand on: it
// leaves as a lost leader, so that one of its followers runs the build, and
// it does so while its child is still unreaped, so that the daemon's stop
// of a vanished leader's child can only reach that (dead) child.
// ---- Ctrl-Z
//
// A client stopped (Ctrl-Z) after it took its slot files and before its
// build started would keep them idle and everyone behind it waiting: it
// gives them back from the handler, queues again in its old place and
// stops; once continued it waits for a slot as first in that place. Once
// the build runs, Ctrl-Z stops the build and kilnet together (the build's
// own process group does not get the terminal's signal) and the slot stays
// with that build; `fg` continues both. The daemon road takes back a grant
// itself while its client is stopped, so there only the running build's
// half applies.

enum Hold : int {
  kIdle,        // no slot files held here, or the build has ended
  kGranted,     // slot files held, the build not started: Ctrl-Z gives them back
  kGivingBack,  // the handler is giving them back
  kGivenBack,   // given back; the client queues again
  kRunning,     // the build is starting or runs: Ctrl-Z stops it and kilnet
};
std::atomic<int> g_hold{kIdle};
std::atomic<slots::fsslots::Handback*> g_handback{nullptr};
// A Ctrl-Z that came while the build was being started, for the moment its
// pid is known (only a thread other than the starting one can take it then:
// the starting thread holds it back until the relay is in place).
std::atomic<bool> g_stop_at_start{false};
// SIGTSTP held back on the thread that starts the build, from before the
// start until the build's pid is known to the relay: a Ctrl-Z then always
// reaches the build, never kilnet alone.
bool g_tstp_held = false;

void hold_tstp() {
  if (g_tstp_held) return;
  sigset_t tstp, old;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  if (::pthread_sigmask(SIG_BLOCK, &tstp, &old) != 0) return;
  // Held back already by whoever started kilnet: left so.
  g_tstp_held = sigismember(&old, SIGTSTP) == 0;
}

// A Ctrl-Z that came meanwhile is handled here, with the relay in place.
void let_tstp_go() {
  if (!g_tstp_held) return;
  g_tstp_held = false;
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
}

extern "C" void on_tstp(int) {
  const int saved = errno;
  int granted = kGranted;
  if (g_hold.compare_exchange_strong(granted, kGivingBack)) {
    if (auto* h = g_handback.load()) h->give_back();
    g_hold.store(kGivenBack);
    ::raise(SIGSTOP);
  } else if (const pid_t c = g_child.load(); g_hold.load() == kRunning && c == kStarting) {
    g_stop_at_start.store(true);
  } else {
    if (g_hold.load() == kRunning && c > 0) ::kill(-c, SIGTSTP);
    // SIGSTOP: a SIGTSTP of ours could be discarded (an orphaned process group).
    ::raise(SIGSTOP);
  }
  errno = saved;
}

extern "C" void on_cont(int) {
  const int saved = errno;
  if (const pid_t c = g_child.load(); g_hold.load() == kRunning && c > 0) ::kill(-c, SIGCONT);
  errno = saved;
}

// The two handlers for as long as the lock-file road holds or may hold
// slots; a SIGTSTP ignored on entry stays ignored.
class CtrlZ {
 public:
  CtrlZ() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, nullptr, &old_tstp_);
    take_tstp_ = old_tstp_.sa_handler != SIG_IGN;
    sa.sa_handler = on_tstp;
    if (take_tstp_) ::sigaction(SIGTSTP, &sa, nullptr);
    sa.sa_handler = on_cont;
    ::sigaction(SIGCONT, &sa, &old_cont_);
  }
  ~CtrlZ() {
    let_tstp_go();
    g_hold.store(kIdle);
    g_handback.store(nullptr);
    if (take_tstp_) ::sigaction(SIGTSTP, &old_tstp_, nullptr);
    ::sigaction(SIGCONT, &old_cont_, nullptr);
  }
  CtrlZ(const CtrlZ&) = delete;
  CtrlZ& operator=(const CtrlZ&) = delete;

  // The build is about to start with slots that are not given back on a stop.
  static void running() {
    g_hold.store(kRunning);
    hold_tstp();
  }
  // The slot files were just taken: a Ctrl-Z from now on gives them back.
  static void granted(slots::fsslots::Handback& h) {
    g_handback.store(&h);
    g_hold.store(kGranted);
  }
  // Whether the build may start now; false when its slot files were given back.
  static bool start() {
    int granted = kGranted;
    const bool start = g_hold.compare_exchange_strong(granted, kRunning);
    // A handler on another thread may still be giving them back.
    while (g_hold.load() == kGivingBack) std::this_thread::sleep_for(1ms);
    g_handback.store(nullptr);
    if (start) hold_tstp();
    return start;
  }
  // The build started as `pid`, and the relay knows it: a Ctrl-Z that came
  // while it was being started stops it now.
  static void started(pid_t pid) {
    if (g_stop_at_start.exchange(false)) {
      ::kill(-pid, SIGTSTP);
      ::raise(SIGSTOP);
    }
    let_tstp_go();
  }
  static void ended() {
    g_hold.store(kIdle);
    g_stop_at_start.store(false);
    let_tstp_go();
  }

 private:
  struct sigaction old_tstp_ {};
  struct sigaction old_cont_ {};
  bool take_tstp_ = false;
};

LocalOutcome Build::lead(DaemonConn conn, const std::string& slots) {
  sink.note(fmt::format("slot acquired ({}) \u2014 building {}", slots, req.label));
  std::optional<slots::FsGrant> files = hold_lockfile_slots();
  const uint64_t queued = ms_of(waited());
  // The claim leaves its socket to this thread: the waits below read it
  // beside the child, and a keeper thread starts only if the daemon goes.
  Claim claim(cfg, std::move(conn), req, Claim::Keeper::Caller);
  ClaimSide side(claim);
  bool abandoned = false;
  bool printed = false;  // output went out, to followers too
  CtrlZ ctrl_z;
  CtrlZ::running();
  auto t0 = Clock::now();
  RunResult r = run_command(
      cfg, plan, opts, piped, sink,
      [&](uint32_t pid) {
        if (files) slots::fsslots::mark_running(*files, req, pid);
        claim.started(pid);
        CtrlZ::started(static_cast<pid_t>(pid));
      },
      [&](uint8_t stream, std::string_view bytes) {
        if (!bytes.empty()) printed = true;
        claim.data(stream, bytes);
      },
      [&](const RunResult& end) {
        CtrlZ::ended();
        if (files) slots::fsslots::release(*files);
        abandoned = end.interrupted && end.code != 0;
        if (abandoned)
          claim.abandon();
        else
          claim.finish(end.code);
      },
      &side);
  // A follower that has shown part of this build's output cannot splice a
  // second run onto it (it stops with 75); one that has shown none runs it.
  if (abandoned && !printed)
    sink.note(fmt::format("interrupted (exit {}), releasing slot \u2014 builds following this one will run it "
                          "themselves",
                          r.code));
  else if (abandoned)
    sink.note(fmt::format("interrupted (exit {}), releasing slot \u2014 builds following this one that already "
                          "showed part of its output stop with exit 75 (run them again); any that showed none of "
                          "it yet run it themselves",
                          r.code));
  else
    sink.note(fmt::format("done (exit {}), releasing slot \u2014 next boards", r.code));
  LocalOutcome o;
  o.tests = std::move(r.tests);
  o.mode = "daemon";
  o.code = r.code;
  o.queued_ms = queued;
  o.duration_ms = ms_of(Clock::now() - t0);
  return o;
}

// A grant the daemon took back while this client was stopped is followed by
// a `queued` that is already here when the client resumes; a later grant
// counts again.
static bool grant_taken_back(DaemonConn& conn) {
  bool granted = true;
  for (;;) {
    Recv got = conn.recv(std::chrono::milliseconds(0));
    auto* fr = std::get_if<RecvFrame>(&got);
    if (!fr) return !granted;
    if (!fr->frame.is_msg()) continue;
    auto msg = fr->frame.decode<proto::FromDaemon>();
    if (!msg) continue;
    if (std::holds_alternative<fd_msg::Queued>(*msg)) granted = false;
    if (auto* g = std::get_if<fd_msg::Granted>(&*msg); g && g->leader) granted = true;
  }
}

// The connection arrives with the acquire already sent (with hello).
std::variant<LocalOutcome, std::string> Build::daemon_road(DaemonConn conn) {
  bool following = false, leader_started = false;
  uint32_t leader_pid = 0;
  std::optional<Clock::time_point> last_line;
  summary::TestParser parser;

  for (;;) {
    const bool exempt = following && leader_started;
    if (!exempt) {
      if (timed_out()) {
        sink.note(fmt::format(
            "timed out after {}s waiting for a slot on {} (set KILNET_TIMEOUT to wait longer; `kilnet --status` "
            "shows who holds it)",
            opts.timeout.count() / 1000, conn.node()));
        LocalOutcome o;
        o.code = 75;
        o.mode = "daemon";
        o.queued_ms = ms_of(waited());
        return o;
      }
      if (wants_to_leave()) {
        LocalOutcome o;
        o.code = 0;
        o.left = true;
        o.mode = "daemon";
        o.queued_ms = ms_of(waited());
        return o;
      }
    }

    // Up to a second per frame, less when the slot wait ends sooner.
    auto wait = std::chrono::milliseconds(1000);
    if (!exempt) {
      auto rest = std::chrono::ceil<std::chrono::milliseconds>(left_to_wait());
      wait = std::clamp(rest, std::chrono::milliseconds(1), wait);
    }
    Recv got = conn.recv(wait);
    if (std::holds_alternative<RecvTimeout>(got)) {
      if (!exempt && Clock::now() - conn.last() > 30s) return std::string("the daemon stopped answering");
      continue;
    }
    if (auto* closed = std::get_if<RecvClosed>(&got)) return fmt::format("lost the daemon ({})", closed->text);

    proto::Frame& frame = std::get<RecvFrame>(got).frame;
    if (!frame.is_msg()) {
      // Output comes only from a leader this build follows.
      if (!following) continue;
      parser.feed(frame.stream, frame.bytes);
      if (!frame.bytes.empty()) passed_on = true;
      if (frame.stream == exec::STDOUT)
        sink.out(frame.bytes);
      else
        sink.err(frame.bytes);
      continue;
    }
    auto msg = frame.decode<proto::FromDaemon>();
    if (!msg) return fmt::format("bad daemon message: {}", msg.error().message);

    if (auto* e = std::get_if<fd_msg::Error>(&*msg)) return fmt::format("daemon refused the request: {}", e->message);
    if (auto* q = std::get_if<fd_msg::Queued>(&*msg)) {
      auto now = Clock::now();
      if (!last_line || now - *last_line >= 10s) {
        sink.note(queue_line(q->position, q->total, q->slots, q->oldest, q->waiting_for, opts.warn_after()));
        last_line = now;
      }
      continue;
    }
    if (auto* g = std::get_if<fd_msg::Granted>(&*msg)) {
      if (g->leader) {
        if (grant_taken_back(conn)) continue;
        return lead(std::move(conn), g->slots);
      }
      // Only a request with a coalescing key can be identical to another's:
      // an order to follow without one is not the daemon's to give.
      if (!req.coalesce_key || req.coalesce_key->empty())
        return std::string("the daemon told this build to follow another, but it asked without a coalescing key: "
                           "not following");
      // Also after a lost leader: the build that took over is named here.
      sink.note(fmt::format(
          "an identical build (same tree, directory and command) is already in flight as pid {} ({}) \u2014 "
          "following its output instead of running it again",
          g->leader_pid ? std::to_string(*g->leader_pid) : std::string("?"), g->leader_label.value_or("")));
      following = true;
      leader_pid = g->leader_pid.value_or(0);
      followed_pid = leader_pid;
      continue;
    }
    if (std::holds_alternative<fd_msg::LeaderStarted>(*msg)) {
      leader_started = true;
      continue;
    }
    if (auto* d = std::get_if<fd_msg::LeaderDone>(&*msg)) {
      std::string who = leader_pid != 0 ? fmt::format("pid {}", leader_pid)
                                        : std::string("which took over from an abandoned one, pid unknown");
      sink.note(fmt::format("the build this followed ({}) finished \u2014 exit {}", who, d->code));
      LocalOutcome o;
      o.tests = parser.finish();
      o.followed = leader_pid;
      o.mode = "daemon";
      o.code = d->code;
      o.queued_ms = 0;
      o.duration_ms = ms_of(waited());
      return o;
    }
    if (auto* l = std::get_if<fd_msg::LeaderLost>(&*msg)) {
      if (passed_on) return cut_short(fmt::format("the build this was following (pid {}) was abandoned", l->pid));
      sink.note(fmt::format("the build this was following (pid {}) was abandoned; it will run again", l->pid));
      parser = summary::TestParser();
      leader_started = false;
      leader_pid = 0;
      continue;
    }
    // welcome, status and ping need nothing.
  }
}


LocalOutcome Build::lockfile_road() {
  FsSlots slots = FsSlots::in(cfg.state_dir());
  slots.announce = [this](const std::string& line) { sink.note(line); };
  const bool bridge = cfg.local.legacy_bridge.value_or(true);
  const fs::path legacy_root = bridge ? cfg.legacy_root() : fs::path();

  auto capacity = [this](const proto::ResourceReq& r) { return this->capacity(r); };
  auto foreign = [this](const std::string& key) { return this->foreign(key); };
  bool left = false;
  std::optional<Clock::time_point> last_line;
  auto progress = [&](const WaitState& w) -> bool {
    if (wants_to_leave()) {
      left = true;
      return false;
    }
    auto now = Clock::now();
    if (!last_line || now - *last_line >= 10s) {
      sink.note(queue_line(w.position, w.total, w.slots, std::nullopt, w.waiting_for, opts.warn_after()));
      last_line = now;
    }
    return true;
  };

  std::optional<CtrlZ> ctrl_z;
  std::optional<slots::FsPlace> place;
  for (;;) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(left_to_wait());
    auto grant = slots.acquire(req, capacity, foreign, limit, progress, std::move(place));
    if (!grant) return lockfile_failure(grant.error(), left);
    if (!ctrl_z) ctrl_z.emplace();
    slots::fsslots::Handback handback(slots, *grant, req);
    CtrlZ::granted(handback);
    sink.note(fmt::format("slot acquired (lock file) \u2014 building {}", req.label));
    if (!CtrlZ::start()) {
      place = handback.place(*grant);
      sink.note("stopped before the build started: its slot was given back meanwhile; waiting again in its place");
      continue;
    }
    return lockfile_build(*grant, bridge ? std::optional<fs::path>(legacy_root) : std::nullopt);
  }
}

LocalOutcome Build::lockfile_build(slots::FsGrant& grant, const std::optional<fs::path>& legacy_root) {
  const uint64_t queued = ms_of(waited());
  std::optional<legacy::Published> published;
  if (legacy_root) {
    std::string key = req.resources.empty() ? std::string("cpu") : req.resources.front().key;
    published = legacy::publish(*legacy_root, key, req.pid, req.label);
  }
  auto t0 = Clock::now();
  RunResult r = run_command(
      cfg, plan, opts, piped, sink,
      [&](uint32_t pid) {
        slots::fsslots::mark_running(grant, req, pid);
        CtrlZ::started(static_cast<pid_t>(pid));
      },
      {},
      // The build is over: its slot goes now, before the output that a
      // program it left behind holds open has been drained.
      [&](const RunResult&) {
        CtrlZ::ended();
        slots::fsslots::release(grant);  // frees the slots
        if (published) published->remove();
      });
  const uint64_t ran = ms_of(Clock::now() - t0);
  sink.note(fmt::format("done (exit {}), releasing slot \u2014 next boards", r.code));
  LocalOutcome o;
  o.tests = std::move(r.tests);
  o.mode = "lockfile";
  o.code = r.code;
  o.queued_ms = queued;
  o.duration_ms = ran;
  return o;
}

LocalOutcome Build::lockfile_failure(const FsFailure& f, bool left) {
  if (f.kind == FsFailure::Stopped || left) {
    LocalOutcome o;
    o.code = 0;
    o.left = true;
    o.mode = "lockfile";
    o.queued_ms = ms_of(waited());
    return o;
  }
  if (f.kind == FsFailure::TimedOut) {
    std::string behind;
    if (!f.last.waiting_for.empty()) {
      for (const auto& w : f.last.waiting_for) {
        behind += behind.empty() ? "; waiting for " : ", ";
        behind += w;
      }
    }
    sink.note(fmt::format("timed out after {}s at queue #{} ({} slots busy{})", opts.timeout.count() / 1000,
                          f.last.position, f.last.slots, behind));
    LocalOutcome o;
    o.code = 75;
    o.mode = "lockfile";
    return o;
  }
  sink.note(fmt::format("cannot use lock-file slots ({}); running without a slot", f.error));
  return direct(cfg, plan, opts, piped, sink);
}

}  // namespace

// What the user is told when the daemon cannot be used: whether it is not
// there, there but not answering, there and refusing, or not this user's.
static std::string unreached_text(const slots::Unreached& u) {
  switch (u.kind) {
    case slots::Unreached::NotRunning: {
      // launchd keeps the daemon running on macOS; elsewhere `--service`
      // cannot, so the advice names what works there.
      const std::string_view start = config::build_platform() == "macos" ? "kilnet --service install" : "kilnet --serve";
      return fmt::format("the kilnet daemon is not running (start it: {})", start);
    }
    case slots::Unreached::NotAnswering:
      return fmt::format("the kilnet daemon runs but is not answering ({})", u.text);
    case slots::Unreached::Refused:
      if (u.text.starts_with(slots::client::kCannotAccept)) return "the kilnet daemon " + u.text;
      return fmt::format("the kilnet daemon refused this build ({})", u.text);
    case slots::Unreached::NotOurs:
      break;
  }
  return fmt::format("not using the kilnet daemon: {}", u.text);
}

LocalOutcome run(const config::Config& cfg, const LocalOpts& opts, Sink& sink) {
  static const LeaveFn never;
  return run_or_leave(cfg, opts, sink, never);
}

LocalOutcome run_or_leave(const config::Config& cfg, const LocalOpts& opts, Sink& sink, const LeaveFn& leave) {
  Build b{cfg, opts, sink, leave,
          resources::plan(opts.argv, opts.dir, snapshot_lookup(opts.env), opts.lock, opts.slots)};

  // A build started by a build that holds a slot runs at once: queueing
  // behind its own parent would never end.
  if (has_nonempty(opts.env, "KILNET_HELD")) {
    Nesting n = nested(opts.env, cfg.state_dir(), cfg.local_name());
    if (n.note) sink.note(*n.note);
    if (n.nested) return direct(cfg, b.plan, opts, !sink.inherit_ok(), sink);
  }

  if (b.plan.tool == resources::Tool::Xcode && !which("xcodebuild")) {
    sink.note("these arguments imply xcodebuild, which isn't installed");
    LocalOutcome o;
    o.code = 1;
    o.mode = "direct";
    return o;
  }

  // A command that is not there, or cannot run, fails the same way after
  // any wait: say so now instead of after queueing behind builds that may
  // take the whole slot limit.
  if (auto e = b.plan.argv.empty() ? std::nullopt : unrunnable(b.plan.argv.front(), opts.dir)) {
    const std::string& first = b.plan.argv.front();
    LocalOutcome o;
    o.mode = "direct";
    if (*e == ENOENT) {
      sink.note(fmt::format("{}: command not found", first));
      o.code = 127;
    } else {
      sink.note(fmt::format("{}: {}", first, util::errno_text(*e)));
      o.code = 126;
    }
    return o;
  }

  // Piped output flows through the sink (and to followers); otherwise the
  // child writes straight to the terminal.
  b.piped = !sink.inherit_ok() || (opts.coalesce && !::isatty(1) && !::isatty(2));

  b.start = Clock::now();
  b.req.pid = static_cast<uint32_t>(::getpid());
  b.req.label = util::tilde(opts.dir);
  b.req.cwd = opts.dir.string();
  b.req.command = util::clip(util::join(b.plan.argv, " "), 200);
  b.req.resources = b.plan.resources;
  b.req.enqueued_at_ms = util::now_ms();

  // Only the daemon coalesces: without it the key would buy nothing. The
  // key's gits run while the daemon greets this client; the request goes
  // out once the key is known.
  PendingKey key;
  const bool keyed = b.piped && opts.coalesce && opts.input_shared && cfg.use_daemon() && under_git(opts.dir);
  if (keyed) {
    KeyRequest kr;
    kr.cwd = opts.dir;
    kr.argv = b.plan.argv;
    kr.env = opts.env;
    for (const auto& r : b.plan.resources) kr.resources.push_back(r.key);
    kr.tmp = cfg.state_dir() / "tmp";
    key = start_key(Git(), kr);
  }

  if (cfg.use_daemon()) {
    const fs::path socket = cfg.socket_path(), state = cfg.state_dir();
    auto conn = keyed ? DaemonConn::reach(socket, state, 1500ms)
                      : DaemonConn::reach(socket, state, 1500ms, proto::to_daemon::Acquire{b.req},
                                          [&b] { b.read_ahead(); });
    if (keyed && conn) {
      b.req.coalesce_key = key.wait();
      // Why a key came slowly, or not at all, is otherwise invisible.
      if (debugging(opts.env)) sink.note("coalescing key: " + key.story());
      if (auto sent = conn->send(proto::to_daemon::Acquire{b.req}); !sent)
        conn = std::unexpected(slots::Unreached{slots::Unreached::NotAnswering, sent.error()});
    }
    if (!conn) {
      sink.note(fmt::format("{} \u2014 using lock-file slots, no coalescing", unreached_text(conn.error())));
    } else {
      auto r = b.daemon_road(std::move(*conn));
      if (auto* o = std::get_if<LocalOutcome>(&r)) return std::move(*o);
      // A follower that already printed part of its leader's run cannot
      // build now without splicing two runs into one output.
      if (b.passed_on) return b.cut_short(std::get<std::string>(r));
      sink.note(fmt::format("{}; continuing with lock-file slots", std::get<std::string>(r)));
    }
  }
  return b.lockfile_road();
}

}  // namespace kilnet::build::local
