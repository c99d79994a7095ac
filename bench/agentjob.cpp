// A node job through `kilnet --agent` over its pipes, measured two ways:
//  1. a no-op job (`true`) from `run` to `done`, against what the job cannot
//     avoid: `git worktree add` of the same commit and `true` started alone;
//  2. a 1 GiB artifact from `phase artifacts` to `done` (hashing and
//     streaming) and from `artifact_begin` to `done` (streaming alone),
//     against `cat` of the same file through a pipe.
// Each figure is the best of several runs. Usage: bench_agentjob [MiB]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "proto/frame.hpp"
#include "proto/msg.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace proto = kilnet::proto;
using Clock = std::chrono::steady_clock;

namespace {

// Runs for each no-op and worktree figure, of which the fastest is kept; the artifact part uses
// its own count of three.
constexpr int kRuns = 7;

// Any failing setup or git step ends the whole benchmark, so no later timing runs on a
// half-prepared state.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Returns the command's standard output without trailing newlines; if popen fails, the result is
// empty.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Prefix for every git call: with system and global config ignored and a fixed identity, commits
// and pushes do not depend on this machine's git setup.
const std::string kGit = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b -c user.email=b@b ";

// One agent session on pipes.
struct Session {
  pid_t pid = -1;
  int to = -1, from = -1;

  // Starts the kilnet binary with --agent, its stdin and stdout on two pipes, and gives it only
  // the environment passed in. O_CLOEXEC keeps the pipe ends out of other children, and dup2
  // clears that flag on the copies at 0 and 1.
  explicit Session(const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> e;
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      char* argv[] = {const_cast<char*>(KILNET_BIN), const_cast<char*>("--agent"), nullptr};
      ::execve(KILNET_BIN, argv, e.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's stdin and the read end of its stdout; the
    // other ends were closed so each side sees end of file when its peer closes.
    to = in[1];
    from = out[0];
  }
  // Closing both pipes gives the agent end of file on its input before waiting for it to exit.
  ~Session() {
    ::close(to);
    ::close(from);
    bench::wait_code(pid);
  }
  // Write errors are ignored here; a dead agent shows up in next() instead.
  void send(const proto::ToAgent& m) { (void)proto::frame::write_msg(to, m); }
  // The next message; data frames are counted into `data_bytes`.
  proto::FromAgent next() {
    // A failed read or no frame at all ends the benchmark, as does an Error message, so callers
    // only ever see successful replies.
    for (;;) {
      auto f = proto::frame::read_frame(from);
      if (!f || !*f) {
        std::fprintf(stderr, "the agent ended early\n");
        std::exit(1);
      }
      // Data frames carry artifact bytes, not messages; they are only counted.
      if (!(*f)->is_msg()) {
        data_bytes += (*f)->bytes.size();
        continue;
      }
      auto m = (*f)->decode<proto::FromAgent>();
      if (!m) std::exit(1);
      if (auto* e = std::get_if<proto::from_agent::Error>(&*m)) {
        std::fprintf(stderr, "agent error: %s\n", e->message.c_str());
        std::exit(1);
      }
      return *m;
    }
  }
  // std::get throws if the reply to PrepareMirror is any message other than MirrorReady.
  std::string mirror(const std::string& id) {
    send(proto::to_agent::PrepareMirror{id});
    return std::get<proto::from_agent::MirrorReady>(next()).path;
  }
  uint64_t data_bytes = 0;
};

// Seconds for one job: the whole run, from the artifacts phase, and from the first ArtifactBegin.
// Each stays zero when its event never arrives.
struct Timed {
  double run_to_done = 0, artifacts = 0, streaming = 0;
};

// One job: greeting and push untimed, then run ... done timed.
Timed one_job(const std::vector<std::string>& env, const fs::path& repo, const std::string& commit, int n,
              std::vector<std::string> argv, std::vector<std::string> artifacts,
              const std::string& id = "bench-0000000001") {
  Session s(env);
  // The greeting's reply is read and dropped before anything is timed.
  s.send(proto::to_agent::Hello{3, "0.2.0"});
  s.next();
  // For example, n = 5 gives "kbench-5-0000", which names both the job and its ref under
  // refs/kilnet/.
  const std::string job = "kbench-" + std::to_string(n) + "-0000";
  // Pushes the source HEAD into the agent's mirror under the job's ref, so the Run below finds the
  // commit there.
  sh(kGit + "-C " + repo.string() + " push -q " + s.mirror(id) + " HEAD:refs/kilnet/" + job);
  proto::RunSpec spec;
  spec.job_id = job;
  spec.repo = id;
  spec.commit = commit;
  spec.refname = "refs/kilnet/" + job;
  spec.main_path = "main";
  spec.argv = std::move(argv);
  spec.artifacts = std::move(artifacts);
  spec.wait_s = 60;
  spec.timeout_s = 600;
  spec.requester = "bench";
  Timed t;
  // The clock starts just before Run is sent, so the greeting and the push stay outside
  // run_to_done.
  const auto t0 = Clock::now();
  s.send(proto::to_agent::Run{spec});
  Clock::time_point phase{}, begin{};
  for (;;) {
    auto m = s.next();
    // A later Phase named artifacts would move `phase`, but only the first ArtifactBegin sets
    // `begin`, so streaming covers every artifact.
    if (auto* p = std::get_if<proto::from_agent::Phase>(&m); p && p->phase == "artifacts") phase = Clock::now();
    if (std::holds_alternative<proto::from_agent::ArtifactBegin>(m) && begin == Clock::time_point{}) begin = Clock::now();
    if (std::holds_alternative<proto::from_agent::Done>(m)) break;
  }
  const auto done = Clock::now();
  // The Ack is sent after `done` is taken and is not timed.
  s.send(proto::to_agent::Ack{});
  t.run_to_done = secs(done - t0);
  if (phase != Clock::time_point{}) t.artifacts = secs(done - phase);
  if (begin != Clock::time_point{}) t.streaming = secs(done - begin);
  return t;
}

// `git worktree add` of the commit into a fresh folder, then `true`.
double worktree_and_true(const fs::path& mirror, const std::string& commit, const fs::path& into) {
  const auto t0 = Clock::now();
  // --detach and -f let the same commit go into a fresh folder each run; the removal afterwards is
  // outside the timed span.
  sh(kGit + "-C " + mirror.string() + " worktree add -q -f --detach " + into.string() + " " + commit);
  sh("true");
  const double d = secs(Clock::now() - t0);
  sh(kGit + "-C " + mirror.string() + " worktree remove -f " + into.string());
  return d;
}

// `cat file` into a pipe that this process drains.
double cat_through_pipe(const fs::path& file) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::exit(1);
  const auto t0 = Clock::now();
  // The timed span covers starting cat and draining all of its output, as the agent's artifact
  // streaming is timed up to the last byte.
  pid_t pid = bench::spawn({"cat", file.string()}, {"PATH=/usr/bin:/bin"}, bench::Stdio{.out_fd = p[1]});
  ::close(p[1]);
  // A 256 KiB buffer (1 << 18 bytes); the loop ends at end of file or on a read error.
  std::vector<char> buf(1 << 18);
  while (::read(p[0], buf.data(), buf.size()) > 0) {
  }
  ::close(p[0]);
  bench::wait_code(pid);
  return secs(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  // The size defaults to 1024 MiB; an argument that is not a number gives 0.
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  char tmpl[] = "/tmp/kn.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path repo = dir / "src";
  fs::create_directories(repo);
  sh(kGit + "-C " + repo.string() + " init -q && echo hi > " + (repo / "a.txt").string() + " && " + kGit + "-C " +
     repo.string() + " add -A && " + kGit + "-C " + repo.string() + " commit -q -m one");
  const std::string commit = capture(kGit + "-C " + repo.string() + " rev-parse HEAD");
  auto env = bench::kilnet_env(dir);
  // Each run gets its own data and temporary folders and KILNET_NO_DAEMON=1.
  for (auto x : {"KILNET_DATA_DIR=" + (dir / "data").string(), std::string("KILNET_NO_DAEMON=1"),
                 "TMPDIR=" + (dir / "tmp").string()})
    env.push_back(x);
  fs::create_directories(dir / "tmp");

  // 1. A no-op job.
  // A repository's first job adds the slot's worktree; later ones reuse it
  // (checkout and clean).
  double first = 1e99, job = 1e99, ref = 1e99;
  // Each run uses a new repository id, so each adds its slot's worktree. Job numbers from 50 keep
  // these job ids apart from those of the reused runs 1 to 7.
  for (int i = 0; i < kRuns; ++i)
    first = std::min(first, one_job(env, repo, commit, 50 + i, {"true"}, {}, "fresh" + std::to_string(i) + "-0000000001")
                                .run_to_done);
  for (int i = 1; i <= kRuns; ++i) job = std::min(job, one_job(env, repo, commit, i, {"true"}, {}).run_to_done);
  // The reference worktrees are added from the mirror that the reused-slot jobs pushed into.
  const fs::path mirror = dir / "data" / "mirrors" / "bench-0000000001.git";
  // Each run uses its own folder, wt0 to wt6.
  for (int i = 0; i < kRuns; ++i) ref = std::min(ref, worktree_and_true(mirror, commit, dir / ("wt" + std::to_string(i))));
  std::printf("git worktree add + true:               %8.2f ms\n", ref * 1e3);
  std::printf("no-op job, run to done, fresh slot:    %8.2f ms   ratio %.2f\n", first * 1e3, first / ref);
  std::printf("no-op job, run to done, reused slot:   %8.2f ms   ratio %.2f\n", job * 1e3, job / ref);

  // 2. A large artifact.
  const fs::path big = dir / "big.bin";
  sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + big.string());
  double art = 1e99, stream = 1e99, cat = 1e99;
  for (int i = 0; i < 3; ++i) {
    // The job hard-links the prepared file into its work tree and names it as the one artifact; -f
    // replaces any earlier link.
    auto t = one_job(env, repo, commit, 100 + i, {"ln", "-f", big.string(), "big.bin"}, {"big.bin"});
    art = std::min(art, t.artifacts);
    stream = std::min(stream, t.streaming);
    // The cat reference runs in the same loop, alternating with the jobs.
    cat = std::min(cat, cat_through_pipe(big));
  }
  std::printf("%llu MiB artifact, hash + stream: %8.1f ms   streaming alone: %.1f ms   (cat through a pipe: %.1f ms)\n",
              static_cast<unsigned long long>(mib), art * 1e3, stream * 1e3, cat * 1e3);
  std::printf("ratios against cat: hash + stream %.2f, streaming alone %.2f\n", art / cat, stream / cat);
  std::error_code ec;
  // The error_code overload reports failures instead of throwing.
  fs::remove_all(dir, ec);
  return 0;
}
