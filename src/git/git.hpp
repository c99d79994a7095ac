#pragma once
// The only way kilnet runs git (apart from pushes to nodes): the runner
// (runner.cpp), and the tree of a working copy (worktree.cpp) with the
// parts it is made of: git's status read (status), where git keeps things
// (places), how it converts files (convert, settings), the changed files
// hashed and put in the index's place (changes), scratch indexes
// (scratch), the index read (index) and the work tree scanned (scan).
// Snapshots are in snapshot.hpp.
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kilnet::git {

namespace fs = std::filesystem;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Stops a git run from another thread: the running gits and everything they
// started (each in a process group of its own) get SIGKILL, and the run
// returns an error. One token serves one sequence of runs, some of which
// may run side by side; once stopped it stays stopped.
class Stop {
 public:
  void stop();
  bool stopped() const { return flag_.load(); }

  // For the runner: register the process group of a git now running;
  // false when the token was stopped already (the caller kills it then).
  bool attach(pid_t pgid);
  // Before the git is reaped, so that a stop never signals a reused pid.
  void detach(pid_t pgid);
  // The process groups of the gits running now (each led by its git).
  std::vector<pid_t> groups();

 private:
  std::atomic<bool> flag_{false};
  std::mutex m_;
  std::vector<pid_t> pgids_;
};

// The KILNET_GIT value when set, valid UTF-8 and not empty; else "git".
std::string git_program();

// A working copy: its top level (git's bytes, which need not be UTF-8),
// the tree id of its content and the commit HEAD names (none before the
// first commit); and how the tree was found: "here" (compared in this
// process), "hashed" (compared here, the changed files hashed as git
// converts them: by git, or here where text=auto alone converts them),
// "status" (from git status's list) or "git" (git wrote it from a scratch
// index), with the reason the faster ways declined, if any.
struct WorkTree {
  fs::path top;
  std::string tree;
  std::optional<std::string> head;
  std::string road;
  std::string declined;
  // The repositories inside, whose files the tree does not hold (paths from
  // the top level): the index's submodule entries, and the embedded
  // repositories status listed. Both empty on the road "here", which
  // declines where there is either.
  std::vector<std::string> submodules;
  std::vector<std::string> embedded;
};

// The first step of Git::work_tree taken ahead, on the caller's thread:
// the state of the index noted, and status started. Starting a program
// holds the thread that starts it until the program runs, so a caller
// that waits for the tree on another thread starts status first, then
// that thread. Dropped unused: status is killed and reaped.
class StatusAhead {
 public:
  StatusAhead();
  StatusAhead(StatusAhead&&) noexcept;
  StatusAhead& operator=(StatusAhead&&) noexcept;
  ~StatusAhead();
  struct State;

 private:
  friend class Git;
  std::unique_ptr<State> state_;
};

class Git {
 public:
  Git() : program(git_program()) {}
  explicit Git(std::string prog) : program(std::move(prog)) {}

  std::string program;

  // Runs program -C dir args... with GIT_DIR, GIT_WORK_TREE and
  // GIT_INDEX_FILE removed, GIT_TERMINAL_PROMPT=0, then env applied in
  // order; standard input is the null device. Answers standard output,
  // decoded lossily and trimmed. Errors: "cannot run {}: {}" and
  // "git {} failed: {}".
  std::expected<std::string, std::string> run(const fs::path& dir, const std::vector<std::string>& args,
                                              const EnvPairs& env = {}, Stop* stop = nullptr) const;
  // The same, with standard output as git wrote it (for NUL-separated lists).
  std::expected<std::string, std::string> run_raw(const fs::path& dir, const std::vector<std::string>& args,
                                                  const EnvPairs& env = {}, Stop* stop = nullptr) const;
  // True exactly when git ran and exited with 0; output is discarded.
  bool succeeds(const fs::path& dir, const std::vector<std::string>& args) const;

  // The tree id of the working copy around dir, with its top level: every
  // tracked file as it is on disk and the untracked files that are not
  // ignored, as `git add -A` would store them, written nowhere: files are
  // hashed without being stored, and the trees git has to write go into a
  // scratch object folder beside a scratch index, both in a folder of
  // `tmp` ("key.<pid>.<ms>.<n>", locked while in use) removed afterwards.
  // The user's index, refs, reflogs and object store stay as they were;
  // scratch left by runs that were stopped is swept first.
  // Most often it costs one git status and nothing more: the tree is
  // computed here from the index, which must be the one status compared
  // with, and the changed files are hashed here when nothing can make git
  // store them otherwise (else by one git more). rev-parse runs beside
  // status only when a setting or variable could make git look for the
  // repository's parts elsewhere than beside the first ".git". Scratch is
  // left for what only git reads: a moved submodule, an embedded
  // repository, a split or sparse index, a repository without commits.
  std::expected<WorkTree, std::string> work_tree(const fs::path& dir, const fs::path& tmp,
                                                 Stop* stop = nullptr) const;
  // The same, continuing from status started ahead (by the same Git, with
  // the same token) in dir.
  StatusAhead start_status(const fs::path& dir, Stop* stop = nullptr) const;
  std::expected<WorkTree, std::string> work_tree(StatusAhead ahead, const fs::path& tmp, Stop* stop = nullptr) const;
};

}  // namespace kilnet::git
