#pragma once
// Starting git and collecting what it says, for every git kilnet runs: no
// repository, index or prompt taken from our environment, no optional
// locks, no descriptor of ours, a process group of its own when a stop
// token may kill it; every output read to its end beside its siblings',
// then reaped; a failure turned into one sentence naming the command.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "git/git.hpp"
#include "util/fd.hpp"

namespace kilnet::git {

// What a git that ended left: how it ended and both outputs as written.
struct Captured {
  int status = 0;  // waitpid status
  std::string out;
  std::string err;
};

// A git started with both output streams on pipes, not yet waited for.
struct Running {
  pid_t pid = -1;
  util::Fd out, err;
  util::Fd in;  // when started with its input on a pipe
};

// Starts program with args (and its input on a pipe when `fed`); a stop
// token, when given, learns the git's process group.
std::expected<Running, std::string> start_git(const std::string& program, const std::vector<std::string>& args,
                                              const EnvPairs& extra, Stop* stop, bool fed = false);

// Reads the output of every run to its end in one loop, then reaps them
// all. When the token is stopped every run is killed and `stopped` set.
std::vector<Captured> finish_runs(std::vector<Running>& runs, Stop* stop, bool& stopped);

// "-C dir" ahead of args.
std::vector<std::string> in_dir(const fs::path& dir, const std::vector<std::string>& args);

// Standard output of a run that exited with 0, or the error sentence.
std::expected<std::string, std::string> output_of(Captured&& res, const std::vector<std::string>& args,
                                                  bool stopped);

// One git run to its end: its standard output as written, or the error.
std::expected<std::string, std::string> run_git(const Git& git, const fs::path& dir,
                                                const std::vector<std::string>& args, const EnvPairs& env,
                                                Stop* stop);

// Two gits started together in dir (the first with env added); both
// standard outputs as git wrote them, or the first failure in that order.
std::expected<std::pair<std::string, std::string>, std::string> run_side_by_side(
    const Git& git, const fs::path& dir, const std::vector<std::string>& first_args, const EnvPairs& env,
    const std::vector<std::string>& second_args);

}  // namespace kilnet::git
