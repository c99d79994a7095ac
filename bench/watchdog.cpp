// One hang-watchdog sample of a 4,096-process tree, against one `ps -e`
// over the whole machine. The tree is built here from sleeping forks of
// this program and torn down leaf first, so no orphan is left behind.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exec/exec.hpp"
#include "exec/hang.hpp"

using namespace kilnet;
using namespace kilnet::exec;

namespace {

constexpr int TREE = 4096;
constexpr int FANOUT = 8;
constexpr int SAMPLES = 7;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Process `index` of the tree: starts its children (indexes FANOUT*index+1
// ... FANOUT*index+FANOUT), reports that it is ready, sleeps until SIGTERM
// (or two minutes, should the benchmark die), then ends its children and
// reaps them before it ends itself.
[[noreturn]] void node(int index, int ready) {
  std::vector<pid_t> kids;
  for (int c = FANOUT * index + 1; c <= FANOUT * index + FANOUT && c < TREE; ++c) {
    pid_t p = fork();
    if (p == 0) node(c, ready);
    if (p > 0) kids.push_back(p);
  }
  (void)!write(ready, "x", 1);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  timespec limit{120, 0};
  sigtimedwait(&term, nullptr, &limit);
  for (pid_t k : kids) kill(k, SIGTERM);
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  _exit(0);
}

double ps_reference() {
  auto r = exec::spawn(exec::Spec{.argv = {"/bin/sh", "-c", "ps -e -o pid,ppid,comm,time > /dev/null"}}, false);
  if (!r) return -1;
  double t0 = now_s();
  auto o = r->wait_watched();
  return o ? now_s() - t0 : -1;
}

}  // namespace

int main() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);  // inherited by the tree: SIGTERM waits for sigtimedwait
  int ready[2];
  if (pipe(ready) < 0) return 1;
  double t_build = now_s();
  pid_t root = fork();
  if (root == 0) {
    close(ready[0]);
    node(0, ready[1]);
  }
  close(ready[1]);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  int n = 0;
  char buf[4096];
  while (n < TREE) {
    ssize_t r = read(ready[0], buf, sizeof buf);
    if (r <= 0) break;
    n += static_cast<int>(r);
  }
  close(ready[0]);
  t_build = now_s() - t_build;
  std::printf("watchdog sample of a %d-process tree (built in %.2f s)\n", n, t_build);

  std::vector<double> walk, poll;
  size_t size = 0;
  for (int i = 0; i < SAMPLES; ++i) {
    double t0 = now_s();
    auto t = hang::tree(root);
    walk.push_back(now_s() - t0);
    size = t.size();
    hang::Watch w(std::chrono::seconds(600));
    t0 = now_s();
    w.poll(root, hang::Clock::now());
    poll.push_back(now_s() - t0);
  }
  std::vector<double> ps;
  for (int i = 0; i < 3; ++i) ps.push_back(ps_reference());

  kill(root, SIGTERM);
  waitpid(root, nullptr, 0);

  std::sort(walk.begin(), walk.end());
  std::sort(poll.begin(), poll.end());
  std::sort(ps.begin(), ps.end());
  std::printf("  processes in the sample     %zu\n", size);
  std::printf("  tree walk        median %7.1f ms  best %7.1f ms\n", walk[SAMPLES / 2] * 1e3, walk[0] * 1e3);
  std::printf("  Watch::poll      median %7.1f ms  best %7.1f ms\n", poll[SAMPLES / 2] * 1e3, poll[0] * 1e3);
  std::printf("  ps -e (machine)  median %7.1f ms\n", ps[1] * 1e3);
  std::printf("  ratio poll / ps  %7.2f\n", poll[SAMPLES / 2] / ps[1]);
  return size == static_cast<size_t>(TREE) ? 0 : 1;
}
