#pragma once
// Runs a program as a child with its own environment and collects its exit
// status and both output streams; and kilnet so run for a test of its own.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace kilnet::test {

struct Ran {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

inline Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Ran r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The environment with some variables set: each "NAME=value" takes the
// place of that variable, a bare "NAME" removes it.
inline std::vector<std::string> with_env(std::vector<std::string> env, const std::vector<std::string>& set) {
  for (const auto& kv : set) {
    const size_t eq = kv.find('=');
    const std::string name = kv.substr(0, eq) + "=";
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
    if (eq != std::string::npos) env.push_back(kv);
  }
  return env;
}

// kilnet confined to the test's folder `dir`: its home, configuration
// (config.toml) and state there, no daemon, and `ssh` as KILNET_SSH.
inline std::vector<std::string> kilnet_env(const std::filesystem::path& dir, const std::string& ssh,
                                           const std::vector<std::string>& set = {}) {
  return with_env({"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                   "KILNET_CONFIG=" + (dir / "config.toml").string(), "KILNET_STATE_DIR=" + (dir / "state").string(),
                   "KILNET_NO_DAEMON=1", "KILNET_SSH=" + ssh},
                  set);
}

#ifdef KILNET_BIN
// The built kilnet run in `cwd` (the test program's own folder when empty).
inline Ran run_kilnet(const std::filesystem::path& cwd, std::vector<std::string> args,
                      const std::vector<std::string>& env) {
  args.insert(args.begin(), KILNET_BIN);
  if (!cwd.empty()) args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd.string()});
  return run_program(args, env);
}
#endif

// Ages change from run to run: every "<digits>s" becomes "Ns".
inline std::string ageless(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j > i && j < text.size() && text[j] == 's') {
      out += "Ns";
      i = j + 1;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace kilnet::test
