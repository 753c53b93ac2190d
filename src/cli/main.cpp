#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("nuvex %s\n", NUVEX_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: nuvex --version\n");
  return 2;
}
