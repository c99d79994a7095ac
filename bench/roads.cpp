// Every road a build takes, against doing the same work by hand, each pair
// measured in the same interleaved rounds so that a change of load on this
// shared machine reaches both sides alike. A row prints the median time of
// each side, the ratio of kilnet to its reference as min / median of the
// per-round ratios, the goal, and the load average before and after it.
//
//   daemon    `kilnet true` through the daemon, to a terminal and to a pipe
//             (outside git), vs `flock FILE true`
//   lockfile  `kilnet true` through lock files, uncontended, vs flock
//   drain     capacity 1: 32 instant builds queued behind a holder (on lock
//             files, and on the daemon), from the
//             holder's release to the last one's end, vs flock; and the
//             makespan of 32 clients started at once without a holder
//   handoff   capacity 1, 50 ms jobs: from one job's end to the next one's
//             start (p50), vs flock
//   git200    piped build in a 200-file repository, clean and with one
//             modified file, vs flock
//   git10k    the same in a 10,000-file repository vs
//             `git status --untracked-files=all` alone (and flock, shown)
//   node      `kilnet --node n1 true` in a small clean repository vs
//             `git push` + `ssh n1 'cd wt && true'`
//   node1k    the same with 1,000 modified files vs `rsync -a` + ssh
//   artifact  a 1 GiB artifact brought back with `--artifact … --out` vs
//             `ssh n1 '… && cat FILE' > out`; both make the file first,
//             and every run starts with nothing dirty left to write back
//
// The node rows run against a real sshd on 127.0.0.1 whose agent is this
// kilnet (root only); they are skipped with the reason otherwise.
//
// Usage: bench_roads [--quick|--full] [ROW…]; KILNET_BENCH_BIN=<another
// kilnet> measures that one instead. The run is bounded: each row
// stops adding rounds past its share of the time, and a supervisor ends the
// whole run at its deadline. The supervisor is a child subreaper, so every
// process started below (daemons, sshd, node agents, their children) is
// killed before it exits, whatever happened to the measuring process.
// Everything runs with its own HOME, XDG folders and KILNET_* under a
// scratch folder; the caller's kilnet state is never seen.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"
#include "support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Stdio;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double load1() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  return l[0];
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double med(const std::vector<double>& v) { return pct(v, 0.5); }

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return r;
}

// ---------------------------------------------------------------------------
// How long and how often.

struct Mode {
  bool full = false;
  int rounds = 4;          // measured rounds per row, after one warm-up round
  int fast_runs = 20;      // runs per round of a few-millisecond build
  int git_runs = 6;        // runs per round of a piped build in a repository
  int node_runs = 2;       // runs per round of a remote build
  int queue_clients = 32;  // the drain row's queue
  int handoff_clients = 12;
  // One run per round, and a run's time moves by a fifth with the load:
  // five rounds give a median that one slow run does not move (the median
  // of two would be the larger one).
  int artifact_rounds = 5;
  double row_budget_s = 30;  // a line stops adding rounds past this
  int deadline_s = 480;      // the supervisor ends the whole run here
};

Mode quick_mode() { return Mode{}; }

Mode full_mode() {
  return Mode{.full = true,
              .rounds = 12,
              .fast_runs = 20,
              .git_runs = 10,
              .node_runs = 4,
              .queue_clients = 32,
              .handoff_clients = 20,
              .artifact_rounds = 7,
              .row_budget_s = 90,
              .deadline_s = 930};
}

// ---------------------------------------------------------------------------
// One row's output, and the summary table at the end.

struct Line {
  std::string row, measure, reference;
  double kilnet_ms = 0, ref_ms = 0, rmin = 0, rmed = 0;
  std::string unit = "ms", goal;
  double load_before = 0, load_after = 0;
  int rounds = 0;
  std::string note;
};

std::vector<Line> g_lines;

void emit(Line l, const std::vector<double>& k, const std::vector<double>& ref) {
  auto r = ratios(k, ref);
  l.kilnet_ms = med(k);
  l.ref_ms = med(ref);
  l.rmin = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
  l.rmed = med(r);
  l.rounds = static_cast<int>(r.size());
  l.load_after = load1();
  std::printf("  %-58s %9.2f %s  vs %-36s %9.2f %s  ratio %.2f / %.2f  (goal %s; %d rounds; load %.1f -> %.1f)%s%s\n",
              l.measure.c_str(), l.kilnet_ms, l.unit.c_str(), l.reference.c_str(), l.ref_ms, l.unit.c_str(), l.rmin,
              l.rmed, l.goal.c_str(), l.rounds, l.load_before, l.load_after, l.note.empty() ? "" : "  ",
              l.note.c_str());
  std::fflush(stdout);
  g_lines.push_back(std::move(l));
}

void skipped(const std::string& row, const std::string& why) {
  std::printf("  %s: skipped: %s\n", row.c_str(), why.c_str());
  std::fflush(stdout);
  g_lines.push_back(Line{.row = row, .measure = row, .note = "skipped: " + why});
}

// Runs the variants in turns, run by run, for the mode's rounds (the first
// one a warm-up) or until the row's budget is spent; the order alternates
// from run to run and round to round so that neither side always follows
// the other. A variant
// answers the milliseconds of one run. Answers per-round means.
std::vector<std::vector<double>> interleave(const Mode& m, int runs, const std::vector<std::function<double()>>& vs) {
  std::vector<std::vector<double>> out(vs.size());
  const auto start = Clock::now();
  for (int r = 0; r <= m.rounds; ++r) {
    if (r >= 3 && ms_between(start, Clock::now()) > m.row_budget_s * 1000) break;
    std::vector<double> sum(vs.size(), 0);
    for (int i = 0; i < runs; ++i)
      for (size_t j = 0; j < vs.size(); ++j) {
        size_t k = ((r + i) % 2 == 0) ? j : vs.size() - 1 - j;
        sum[k] += vs[k]();
      }
    if (r == 0) continue;
    for (size_t k = 0; k < vs.size(); ++k) out[k].push_back(sum[k] / runs);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Running programs.

std::vector<std::string> g_base_env;  // the scratch environment everything starts with
// The kilnet measured: an installed copy of the build's binary (see measure).
std::string g_kilnet = KILNET_BIN;

std::vector<std::string> env_with(std::vector<std::string> e, const std::vector<std::string>& extra) {
  for (const auto& x : extra) {
    auto name = x.substr(0, x.find('=') + 1);
    std::erase_if(e, [&](const std::string& y) { return y.starts_with(name); });
    e.push_back(x);
  }
  return e;
}

int run_io(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Stdio& io) {
  pid_t pid = bench::spawn(argv, env, io);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  return bench::wait_code(pid);
}

// One timed run; a failing run ends the benchmark (its figure would lie).
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Stdio& io) {
  const auto t0 = Clock::now();
  const int code = run_io(argv, env, io);
  const double ms = ms_between(t0, Clock::now());
  if (code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    std::string why;
    if (!io.err_path.empty()) why = bench::read_file(io.err_path).substr(0, 2000);
    throw std::runtime_error(fmt::format("{}exited {}{}{}", cmd, code, why.empty() ? "" : ": ", why));
  }
  return ms;
}

std::vector<std::string> sh_c(const std::string& cmd) { return {"/bin/sh", "-c", cmd}; }

// Reads and drops everything written into fd until it is closed.
struct Drain {
  std::thread t;
  explicit Drain(int fd)
      : t([fd] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
          }
        }) {}
};

// A drained pseudo-terminal and a drained pipe, the two outputs a build sees.
struct Outputs {
  int master = -1, slave = -1, pipe_w = -1, pipe_r = -1;
  std::optional<Drain> pty_drain, pipe_drain;
  Outputs() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int p[2];
    if (slave < 0 || pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    pipe_r = p[0];
    pipe_w = p[1];
    pty_drain.emplace(master);
    pipe_drain.emplace(pipe_r);
  }
  ~Outputs() {
    ::close(slave);  // the drains see the end
    ::close(pipe_w);
    pty_drain->t.join();
    pipe_drain->t.join();
    ::close(master);
    ::close(pipe_r);
  }
  Stdio terminal(const fs::path& cwd) const { return Stdio{.out_fd = slave, .cwd = cwd}; }
  Stdio piped(const fs::path& cwd) const { return Stdio{.out_fd = pipe_w, .cwd = cwd}; }
};

void wait_for_file(const fs::path& p, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!fs::exists(p)) {
    if (Clock::now() > until) throw std::runtime_error(p.string() + " never appeared");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// ---------------------------------------------------------------------------
// This machine's roads: a daemon, lock files, repositories.

struct Local {
  fs::path dir;
  std::vector<std::string> env, lock_env;
  Outputs out;
  pid_t daemon = -1;
  fs::path flock_file, work;

  explicit Local(const fs::path& root) : dir(root / "local") {
    fs::create_directories(dir);
    env = env_with(g_base_env, bench::kilnet_env(dir));
    // Lock-file builds keep a state folder apart from the daemon's: it would
    // count their holders as foreign ones until its next look.
    lock_env = env_with(env, {"KILNET_NO_DAEMON=1", "KILNET_STATE_DIR=" + (dir / "st-lock").string()});
    flock_file = dir / "flock.lock";
    bench::put(flock_file, "");
    work = dir / "work";
    fs::create_directories(work);
    daemon = bench::start_daemon(dir, env, g_kilnet);
    if (!bench::connectable(dir / "st" / "kilnet.sock")) throw std::runtime_error("the daemon did not start");
  }
  ~Local() { bench::stop_daemon(daemon); }

  std::vector<std::string> flock(const std::vector<std::string>& cmd) const {
    std::vector<std::string> a{"flock", flock_file.string()};
    a.insert(a.end(), cmd.begin(), cmd.end());
    return a;
  }
};

std::vector<std::string> kilnet(const std::vector<std::string>& cmd) {
  std::vector<std::string> a{g_kilnet};
  a.insert(a.end(), cmd.begin(), cmd.end());
  return a;
}

void row_daemon(const Mode& m, Local& l) {
  for (bool tty : {true, false}) {
    const Stdio io = tty ? l.out.terminal(l.work) : l.out.piped(l.work);
    Line line{.row = "daemon",
              .measure = fmt::format("kilnet true, daemon road, {}", tty ? "terminal" : "piped outside git"),
              .reference = "flock FILE true",
              .goal = "<= 1.05x",
              .load_before = load1()};
    auto s = interleave(m, m.fast_runs,
                        {[&] { return timed(kilnet({"true"}), l.env, io); },
                         [&] { return timed(l.flock({"true"}), l.env, io); }});
    emit(line, s[0], s[1]);
  }
}

void row_lockfile(const Mode& m, Local& l) {
  const Stdio io = l.out.terminal(l.work);
  Line line{.row = "lockfile",
            .measure = "kilnet true, lock-file road, uncontended",
            .reference = "flock FILE true",
            .goal = "<= 1.10x",
            .load_before = load1()};
  auto s = interleave(m, m.fast_runs,
                      {[&] { return timed(kilnet({"true"}), l.lock_env, io); },
                       [&] { return timed(l.flock({"true"}), l.env, io); }});
  emit(line, s[0], s[1]);
}

// A queue of builds on one slot: a holder that keeps the slot until told to
// let go, then `clients` builds started behind it. Answers the milliseconds
// from the release to the last build's end, or from the first start to the
// last end when there is no holder. `wrap` turns a command into the argv
// that runs it under the scheme measured.
double queue_once(const Local& l, const std::function<std::vector<std::string>(const std::string&)>& wrap,
                  const std::vector<std::string>& env, int clients, bool holder, const std::string& job) {
  const fs::path held = l.dir / "held", gate = l.dir / "gate";
  std::error_code ec;
  fs::remove(held, ec);
  fs::remove(gate, ec);
  if (mkfifo(gate.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const Stdio quiet{.out_path = "/dev/null", .cwd = l.work};
  pid_t h = -1;
  if (holder) {
    h = bench::spawn(wrap(": > " + held.string() + "; read x < " + gate.string()), env, quiet);
    wait_for_file(held, 60);
  }
  std::vector<pid_t> pids;
  const auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) pids.push_back(bench::spawn(wrap(job), env, quiet));
  auto from = t0;
  if (holder) {
    // Time for every client to be queued; flock offers no way to ask.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 10 * clients));
    from = Clock::now();
    int g = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    if (g < 0 || ::write(g, "go\n", 3) != 3) throw std::runtime_error("cannot release the holder");
    ::close(g);
  }
  int failed = 0;
  for (pid_t p : pids)
    if (p < 0 || bench::wait_code(p) != 0) ++failed;
  const auto end = Clock::now();
  if (h > 0 && bench::wait_code(h) != 0) ++failed;
  if (failed) throw std::runtime_error(fmt::format("{} queued build(s) failed", failed));
  return ms_between(from, end);
}

std::vector<std::string> one_slot(const Local& l) {
  return env_with(l.lock_env, {"KILNET_SLOTS=1"});
}

void row_drain(const Mode& m, Local& l) {
  const auto kenv = one_slot(l);
  auto k = [](const std::string& c) { return kilnet({"sh", "-c", c}); };
  auto f = [&l](const std::string& c) { return l.flock({"sh", "-c", c}); };
  const int n = m.queue_clients;
  {
    Line line{.row = "drain",
              .measure = fmt::format("lock files, capacity 1: drain {} queued instant builds", n),
              .reference = "flock, same queue",
              .goal = "<= 2.0x",
              .load_before = load1()};
    auto s = interleave(m, 1,
                        {[&] { return queue_once(l, k, kenv, n, true, "true"); },
                         [&] { return queue_once(l, f, l.env, n, true, "true"); }});
    emit(line, s[0], s[1]);
  }
  {
    // The same queue on the daemon's road: a slot handed on by a message
    // instead of a lock file, and every client's first answer a socket
    // round trip.
    const auto denv = env_with(l.env, {"KILNET_SLOTS=1"});
    Line line{.row = "drain",
              .measure = fmt::format("daemon, capacity 1: drain {} queued instant builds", n),
              .reference = "flock, same queue",
              .goal = "<= 1.5x",
              .load_before = load1()};
    auto s = interleave(m, 1,
                        {[&] { return queue_once(l, k, denv, n, true, "true"); },
                         [&] { return queue_once(l, f, l.env, n, true, "true"); }});
    emit(line, s[0], s[1]);
  }
  {
    Line line{.row = "drain",
              .measure = fmt::format("lock files, capacity 1: makespan of {} clients, no holder", n),
              .reference = "flock, same clients",
              .goal = "(shown)",
              .load_before = load1()};
    auto s = interleave(m, 2,
                        {[&] { return queue_once(l, k, kenv, n, false, "true"); },
                         [&] { return queue_once(l, f, l.env, n, false, "true"); }});
    emit(line, s[0], s[1]);
  }
}

// Capacity 1, jobs of 50 ms queued behind a holder: every job reports its
// start and end through a named pipe read here, so gaps come from one clock.
// Answers the gaps (ms) from one job's end to the next one's start.
std::vector<double> handoff_gaps(const Local& l,
                                 const std::function<std::vector<std::string>(const std::string&)>& wrap,
                                 const std::vector<std::string>& env, int clients) {
  const fs::path events = l.dir / "events";
  std::error_code ec;
  fs::remove(events, ec);
  if (mkfifo(events.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Read and write: writers never block, and the reader ends on "Q".
  const int rfd = ::open(events.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<std::pair<double, char>> ev;
  const auto t0 = Clock::now();
  std::thread reader([&] {
    FILE* f = fdopen(rfd, "r");
    char buf[64];
    while (fgets(buf, sizeof buf, f)) {
      const double at = ms_between(t0, Clock::now());
      if (buf[0] == 'Q') break;
      ev.push_back({at, buf[0]});
    }
    fclose(f);
  });
  const std::string to = " > " + events.string();
  std::exception_ptr err;
  try {
    queue_once(l, wrap, env, clients, true, "echo S" + to + "; sleep 0.05; echo E" + to);
  } catch (...) {
    err = std::current_exception();
  }
  const int w = ::open(events.c_str(), O_WRONLY | O_CLOEXEC);
  if (w < 0 || ::write(w, "Q\n", 2) != 2) std::abort();
  ::close(w);
  reader.join();
  if (err) std::rethrow_exception(err);
  std::vector<double> gaps;
  for (size_t i = 1; i < ev.size(); ++i) {
    // Two starts in a row would mean two jobs on one slot: no gap to speak of.
    if (ev[i].second == 'S' && ev[i - 1].second == 'S') throw std::runtime_error("two jobs ran at once on one slot");
    if (ev[i].second == 'S' && ev[i - 1].second == 'E') gaps.push_back(ev[i].first - ev[i - 1].first);
  }
  return gaps;
}

void row_handoff(const Mode& m, Local& l) {
  const auto kenv = one_slot(l);
  auto k = [](const std::string& c) { return kilnet({"sh", "-c", c}); };
  auto f = [&l](const std::string& c) { return l.flock({"sh", "-c", c}); };
  Line line{.row = "handoff",
            .measure = fmt::format("lock files, capacity 1: hand-off gap p50, 50 ms jobs x {}", m.handoff_clients),
            .reference = "flock, same queue",
            .goal = "<= 3 ms",
            .load_before = load1()};
  std::vector<double> all_k, all_f;
  auto s = interleave(m, 1,
                      {[&] {
                         auto g = handoff_gaps(l, k, kenv, m.handoff_clients);
                         all_k.insert(all_k.end(), g.begin(), g.end());
                         return med(g);
                       },
                       [&] {
                         auto g = handoff_gaps(l, f, l.env, m.handoff_clients);
                         all_f.insert(all_f.end(), g.begin(), g.end());
                         return med(g);
                       }});
  line.note = fmt::format("p95 {:.2f} vs {:.2f} ms", pct(all_k, 0.95), pct(all_f, 0.95));
  emit(line, s[0], s[1]);
}

// A committed repository of `count` files, 100 to a folder, whose files
// were last written an hour before the index, as in daily use. (An index
// written in the same second as its files makes git, and kilnet as git
// does, read every file again at each look until something rewrites the
// index; whether it is depends on where the second boundary falls.)
fs::path make_repo(const fs::path& dir, int count) {
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hour_ago, hour_ago};
  for (int i = 0; i < count; ++i) {
    const fs::path file = dir / fmt::format("d{}/f{}.txt", i / 100, i);
    kilnet::test::write_file(file, fmt::format("file {}\n", i));
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
  kilnet::test::git(dir, "init -q");
  kilnet::test::git(dir, "add -A");
  kilnet::test::git(dir, "commit -q -m first");
  return dir;
}

// Piped builds in a repository, clean and with one modified file (given new
// contents before every run of either side, outside the timing).
void git_rows(const Mode& m, Local& l, const std::string& row, int files, bool against_status) {
  const fs::path repo = make_repo(l.dir / row, files);
  const fs::path touched = repo / "d0" / "f0.txt";
  const Stdio io = l.out.piped(repo);
  int n = 0;
  for (bool dirty : {false, true}) {
    auto before = [&] {
      if (dirty) kilnet::test::write_file(touched, fmt::format("changed {}\n", ++n));
    };
    auto k = [&] { before(); return timed(kilnet({"true"}), l.env, io); };
    auto f = [&] { before(); return timed(l.flock({"true"}), l.env, io); };
    auto g = [&] { before(); return timed({"git", "status", "--untracked-files=all"}, l.env, io); };
    const std::string state = dirty ? "one modified file" : "clean";
    if (!against_status) {
      Line line{.row = row,
                .measure = fmt::format("piped kilnet true, {}-file repository, {}", files, state),
                .reference = "flock FILE true",
                .goal = dirty ? "<= 1.5x" : "<= 1.3x",
                .load_before = load1()};
      auto s = interleave(m, m.git_runs, {k, f});
      emit(line, s[0], s[1]);
    } else {
      Line line{.row = row,
                .measure = fmt::format("piped kilnet true, {}-file repository, {}", files, state),
                .reference = "git status --untracked-files=all",
                .goal = "<= 1.3x",
                .load_before = load1()};
      auto s = interleave(m, m.git_runs, {k, g, f});
      line.note = fmt::format("x{:.2f} flock", med(ratios(s[0], s[2])));
      emit(line, s[0], s[1]);
    }
  }
}

// ---------------------------------------------------------------------------
// The remote road: one sshd node on 127.0.0.1 whose agent is this kilnet.

struct Remote {
  fs::path dir;
  kilnet::test::SshNodes nodes;
  std::vector<std::string> env;
  std::string ssh;  // the ssh command line that reaches n1
  fs::path home;    // n1's home folder

  explicit Remote(const fs::path& root) : dir(root / "remote"), nodes((fs::create_directories(dir), dir), 1) {
    if (!nodes.skip.empty()) return;
    home = nodes.nodes[0].home;
    kilnet::test::write_file(home / ".kilnet" / "config.toml", "[local]\nname = \"n1\"\n");
    const fs::path cfg = dir / "remote.toml";
    kilnet::test::write_file(cfg, fmt::format("[local]\nname = \"box\"\n[[node]]\nname = \"n1\"\nssh = \"n1\"\n"
                                        "kilnet = \"{}\"\n",
                                        g_kilnet));
    env = env_with(g_base_env, bench::kilnet_env(dir));
    env = env_with(env, {"KILNET_CONFIG=" + cfg.string(), "KILNET_SSH=" + nodes.kilnet_ssh(), "KILNET_NO_DAEMON=1"});
    ssh = nodes.kilnet_ssh();
    env.push_back("GIT_SSH_COMMAND=" + ssh);
    fs::create_directories(home / "wt");
  }
};

void row_node(const Mode& m, Remote& r) {
  const fs::path repo = make_repo(r.dir / "small", 50);
  kilnet::test::must("git init -q --bare " + kilnet::test::quote((r.home / "by-hand.git").string()));
  const Stdio quiet{.out_path = "/dev/null", .err_path = r.dir / "err.log", .cwd = repo};
  // sshd starts sessions in the passwd home, not the node's HOME: absolute paths.
  const std::string by_hand = fmt::format("git push -q --force n1:{} HEAD:refs/heads/main && {} n1 'cd {} && true'",
                                          (r.home / "by-hand.git").string(), r.ssh, (r.home / "wt").string());
  Line line{.row = "node",
            .measure = "kilnet --node n1 true, small clean repository",
            .reference = "git push + ssh n1 'cd wt && true'",
            .goal = "<= 1.15x",
            .load_before = load1()};
  auto s = interleave(m, m.node_runs,
                      {[&] { return timed(kilnet({"--node", "n1", "true"}), r.env, quiet); },
                       [&] { return timed(sh_c(by_hand), r.env, quiet); }});
  emit(line, s[0], s[1]);
}

void row_node1k(const Mode& m, Remote& r) {
  const fs::path repo = make_repo(r.dir / "thousand", 1000);
  const Stdio quiet{.out_path = "/dev/null", .err_path = r.dir / "err.log", .cwd = repo};
  // New contents and a new whole-second time for every file before every
  // run of either side, so that rsync's size-and-time check sees them all.
  int n = 0;
  const auto base = fs::file_time_type::clock::now();
  auto modify = [&] {
    ++n;
    for (int i = 0; i < 1000; ++i) {
      const fs::path p = repo / fmt::format("d{}/f{}.txt", i / 100, i);
      kilnet::test::write_file(p, fmt::format("version {} of {}\n", n, i));
      fs::last_write_time(p, base + std::chrono::seconds(n));
    }
  };
  const std::string by_hand =
      fmt::format("rsync -a --exclude=.git -e {} ./ n1:{}/ && {} n1 'cd {} && true'", kilnet::test::quote(r.ssh),
                  (r.home / "wt-rsync").string(), r.ssh, (r.home / "wt-rsync").string());
  Line line{.row = "node1k",
            .measure = "kilnet --node n1 true, 1,000 modified files",
            .reference = "rsync -a + ssh n1 'cd wt && true'",
            .goal = "<= 1.10x",
            .load_before = load1()};
  // One run per round: more rounds, where a slow second on this loaded
  // machine moves one ratio instead of the median.
  Mode more = m;
  more.row_budget_s = m.row_budget_s * 1.5;
  auto s = interleave(more, 1,
                      {[&] { modify(); return timed(kilnet({"--node", "n1", "true"}), r.env, quiet); },
                       [&] { modify(); return timed(sh_c(by_hand), r.env, quiet); }});
  emit(line, s[0], s[1]);
}

// Writes back what the folder's file system holds dirty and lets its
// deletions settle. A gigabyte left dirty is written back some seconds
// later, in the middle of whichever run comes then, and slows that side
// alone; each run starts from a quiet disk instead.
void settle_disk(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

void row_artifact(const Mode& m, Remote& r) {
  const fs::path repo = make_repo(r.dir / "art", 20);
  const fs::path src = r.home / "big.src";
  kilnet::test::must("head -c 1073741824 /dev/urandom > " + kilnet::test::quote(src.string()));
  settle_disk(r.dir);
  const std::string make = fmt::format("ln -f {0} big.bin 2>/dev/null || cp {0} big.bin", src.string());
  const fs::path out_dir = r.dir / "out", out_file = r.dir / "out.bin";
  const Stdio quiet{.out_path = "/dev/null", .err_path = r.dir / "err.log", .cwd = repo};
  const std::string by_hand = fmt::format("{} n1 {} > {}", r.ssh,
                                          kilnet::test::quote("cd " + (r.home / "wt").string() + " && " + make +
                                                        " && cat big.bin"),
                                          out_file.string());
  auto clear = [&] {
    std::error_code ec;
    fs::remove_all(out_dir, ec);
    fs::remove(out_file, ec);
    settle_disk(r.dir);
  };
  Line line{.row = "artifact",
            .measure = "1 GiB artifact, --artifact big.bin --out DIR",
            .reference = "ssh n1 '... && cat big.bin' > out",
            .goal = "<= 1.25x",
            .load_before = load1()};
  Mode one = m;
  one.rounds = m.artifact_rounds;
  // A pair of runs takes some eight seconds here: room for every round.
  one.row_budget_s = std::max(m.row_budget_s, 12.0 * (m.artifact_rounds + 1));
  auto s = interleave(one, 1,
                      {[&] {
                         clear();
                         return timed(kilnet({"--node", "n1", "--artifact", "big.bin", "--out", out_dir.string(), "sh",
                                              "-c", make}),
                                      r.env, quiet);
                       },
                       [&] { clear(); return timed(sh_c(by_hand), r.env, quiet); }});
  clear();
  emit(line, s[0], s[1]);
}

// ---------------------------------------------------------------------------

const std::vector<std::string> kRows = {"daemon", "lockfile", "drain", "handoff", "git200",
                                        "git10k", "node",     "node1k", "artifact"};

void print_summary(const Mode& m) {
  std::printf("\n| measure | reference | kilnet | reference | ratio min / median | goal | load |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& l : g_lines) {
    if (l.rounds == 0) {
      std::printf("| %s | | | | %s | | |\n", l.measure.c_str(), l.note.c_str());
      continue;
    }
    std::printf("| %s | %s | %.2f %s | %.2f %s | %.2f / %.2f | %s | %.1f–%.1f |\n", l.measure.c_str(),
                l.reference.c_str(), l.kilnet_ms, l.unit.c_str(), l.ref_ms, l.unit.c_str(), l.rmin, l.rmed,
                l.goal.c_str(), l.load_before, l.load_after);
  }
  std::printf("(%s mode)\n", m.full ? "full" : "quick");
}

int measure(const Mode& m, const std::set<std::string>& rows, const fs::path& root, const fs::path& measured) {
  auto want = [&](const std::string& r) { return rows.empty() || rows.count(r); };
  // Measured as users run it: installed, that is copied. The file the
  // linker has just written runs measurably slower (its page-cache pages
  // cost more to map) until the cache forgets it, while flock, git and ssh
  // are installed files.
  const fs::path installed = root / "bin" / "kilnet";
  fs::create_directories(installed.parent_path());
  fs::copy_file(measured, installed, fs::copy_options::overwrite_existing);
  fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  g_kilnet = installed.string();
  std::printf("kilnet: %s (installed from %s)\n%s mode, %u cores, load average %.2f at the start\n",
              g_kilnet.c_str(), measured.c_str(),
              m.full ? "full" : "quick", std::thread::hardware_concurrency(), load1());
  std::fflush(stdout);
  int failures = 0;
  auto guarded = [&](const std::string& row, const std::function<void()>& f) {
    if (!want(row)) return;
    std::printf("\n[%s]\n", row.c_str());
    std::fflush(stdout);
    try {
      f();
    } catch (const std::exception& e) {
      ++failures;
      skipped(row, std::string("failed: ") + e.what());
    }
  };
  if (want("daemon") || want("lockfile") || want("drain") || want("handoff") || want("git200") || want("git10k")) {
    Local l(root);
    guarded("daemon", [&] { row_daemon(m, l); });
    guarded("lockfile", [&] { row_lockfile(m, l); });
    guarded("drain", [&] { row_drain(m, l); });
    guarded("handoff", [&] { row_handoff(m, l); });
    guarded("git200", [&] { git_rows(m, l, "git200", 200, false); });
    guarded("git10k", [&] { git_rows(m, l, "git10k", 10000, true); });
  }
  if (want("node") || want("node1k") || want("artifact")) {
    Remote r(root);
    for (const std::string row : {"node", "node1k", "artifact"}) {
      if (!want(row)) continue;
      if (!r.nodes.skip.empty()) {
        std::printf("\n[%s]\n", row.c_str());
        skipped(row, r.nodes.skip);
        continue;
      }
      guarded(row, [&] {
        if (row == "node") row_node(m, r);
        if (row == "node1k") row_node1k(m, r);
        if (row == "artifact") row_artifact(m, r);
      });
    }
  }
  print_summary(m);
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The supervisor: bounds the run and leaves no process behind.

volatile sig_atomic_t g_stop = 0;

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "children");
    pid_t c;
    while (f >> c) out.push_back(c);
  }
  return out;
}

// Kills every descendant, deepest first being unnecessary: orphans come back
// to this subreaper and are killed on the next pass.
void kill_all_descendants() {
  for (int pass = 0; pass < 200; ++pass) {
    std::vector<pid_t> seen, todo = children_of(getpid());
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      seen.push_back(p);
      for (pid_t c : children_of(p)) todo.push_back(c);
    }
    for (pid_t p : seen) ::kill(p, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (seen.empty()) {
      if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Mode m = quick_mode();
  std::set<std::string> rows;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick")
      m = quick_mode();
    else if (a == "--full")
      m = full_mode();
    else if (std::find(kRows.begin(), kRows.end(), a) != kRows.end())
      rows.insert(a);
    else {
      std::fprintf(stderr, "usage: bench_roads [--quick|--full] [ROW…]; rows:");
      for (const auto& r : kRows) std::fprintf(stderr, " %s", r.c_str());
      std::fprintf(stderr, "\n");
      return 64;
    }
  }

  char tmpl[] = "/tmp/kn.roads.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::fflush(stdout);

  pid_t worker = fork();
  if (worker == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // Everything below, helpers' shell commands included, sees only the
    // scratch folder: no trace of the caller's kilnet, git or ssh settings.
    const fs::path home = root / "home";
    for (const char* d : {"config", "state", "cache", "data", "run"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    // KILNET_BENCH_BIN names another kilnet to measure (an older build, for
    // before/after figures under the same conditions); read before the
    // environment is cleared.
    const char* other = std::getenv("KILNET_BENCH_BIN");
    const fs::path measured = other && *other ? fs::path(other) : fs::path(KILNET_BIN);
    clearenv();
    g_base_env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                  "HOME=" + home.string(),
                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                  "XDG_STATE_HOME=" + (home / "state").string(),
                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                  "XDG_DATA_HOME=" + (home / "data").string(),
                  "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "GIT_CONFIG_NOSYSTEM=1",
                  "LANG=C",
                  "TMPDIR=" + root.string()};
    for (const auto& e : g_base_env) putenv(const_cast<char*>(e.c_str()));
    int code;
    try {
      code = measure(m, rows, root, measured);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_roads: %s\n", e.what());
      code = 1;
    }
    std::fflush(stdout);
    _exit(code);
  }

  const auto deadline = Clock::now() + std::chrono::seconds(m.deadline_s);
  int code = -1;
  while (code < 0) {
    // Orphans handed to this subreaper are reaped as they come.
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(-1, &status, WNOHANG)) > 0)
      if (w == worker) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code >= 0) break;
    if (g_stop || Clock::now() > deadline) {
      std::fprintf(stderr, "bench_roads: %s; stopping\n", g_stop ? "interrupted" : "deadline reached");
      ::kill(worker, SIGKILL);
      ::waitpid(worker, nullptr, 0);
      code = 124;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill_all_descendants();
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
