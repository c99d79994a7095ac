/*
 * Linux answers to platform.hpp's process questions: prctl switches the child subreaper and the
 * parent-death signal, and /proc supplies a process's children and command line.
 */
#include "support/platform.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace kilnet::test {

bool adopt_orphans(bool on) { return ::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0) == 0; }

bool die_with_parent(int sig) { return ::prctl(PR_SET_PDEATHSIG, sig) == 0; }

std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  // The main thread's task id equals the pid, so this lists that thread's children.
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  pid_t p;
  while (in >> p) out.push_back(p);
  return out;
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // cmdline ends each word with a NUL, so "ls\0-l\0" becomes "ls -l" after the trailing blank is
  // trimmed.
  for (char& c : s)
    if (c == '\0') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace kilnet::test
