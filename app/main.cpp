#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
    std::puts("kilnet 0.1.7");
    return 0;
  }
  std::fputs("kilnet: this mode is not available in this build\n", stderr);
  return 1;
}
