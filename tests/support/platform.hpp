#pragma once
// What the test support asks of the system about processes, which each
// system does its own way: taking in the orphans of its descendants, a
// child that dies with its parent, and a look at a process's children and
// command line. Linux: platform_linux.cpp (a child subreaper, the
// parent-death signal, /proc). A macOS port of the suite writes
// platform_macos.cpp with the same functions; it has no subreaper, so its
// test main must find what a test leaves running another way.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kilnet::test {

// Makes orphaned descendants of this process its own children (instead of
// init's), so that it can reap them and see how they ended; `false` stops
// that. Answers whether the system did it.
bool adopt_orphans(bool on);

// Orphans adopted for one scope.
class OrphansAdopted {
 public:
  OrphansAdopted() : ok_(adopt_orphans(true)) {}
  ~OrphansAdopted() {
    if (ok_) adopt_orphans(false);
  }
  OrphansAdopted(const OrphansAdopted&) = delete;
  OrphansAdopted& operator=(const OrphansAdopted&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Asks for `sig` to reach this process when its parent ends. Answers
// whether the system took the request.
bool die_with_parent(int sig);

// The children of this process.
std::vector<pid_t> own_children();

// The command line of a process, its words joined by blanks; empty when it
// cannot be read.
std::string command_line(pid_t pid);

}  // namespace kilnet::test
