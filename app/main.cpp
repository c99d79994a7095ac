#include <signal.h>

#include <string>
#include <vector>

#include "buildinfo.hpp"
#include "entry.hpp"
#include "platform/signals.hpp"
#include "record.hpp"

int main(int argc, char** argv) {
  // A closed reader must give us EPIPE, not kill us in the middle of a build.
  kilnet::platform::ignore_signal(SIGPIPE);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (palix_buildinfo::answer_version(args, palix_kilnet::buildinfo_record(), palix_kilnet::version_line()))
    return 0;
  return palix_kilnet::run(args);
}
