#include <cstdio>
#include <cstring>
#include <string>

#include "cli/version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::string line = "nuvex " + std::string(nuvex::cli::version()) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: nuvex --version\n");
  return 2;
}
