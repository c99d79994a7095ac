#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "buildinfo.hpp"
#include "entry.hpp"
#include "record.hpp"

int main(int argc, char** argv) {
  // A closed reader must give us EPIPE, not kill us in the middle of a build.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (palix_buildinfo::answer_version(args, palix_kilnet::buildinfo_record(), palix_kilnet::version_line()))
    return 0;
  const int code = palix_kilnet::run(args);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers report leaks and races from the handlers of a normal exit.
  return code;
#else
  // Nothing left to do needs the exit handlers: every file, lock and child
  // was settled before the request returned, and what the handlers would
  // free goes with the process anyway. Skipping them saves a short build
  // about a tenth of its time, and no destructor runs under a thread that
  // a mode may have left behind.
  std::fflush(nullptr);
  ::_exit(code);
#endif
}
