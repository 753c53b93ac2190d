// A library whose initialiser runs as long as a test wants: loading it holds
// the dynamic loader's lock from the moment its initialiser starts until the
// test lets it go on. The test hands over two descriptors in environment
// variables: the initialiser writes one byte to NUVEX_LOADER_LOCK_STARTED_FD
// when it starts, then waits for a byte (or the end) on
// NUVEX_LOADER_LOCK_RELEASE_FD.

#include <stdlib.h>
#include <unistd.h>

static int descriptor(const char* name) {
  const char* text = getenv(name);
  return text ? atoi(text) : -1;
}

__attribute__((constructor)) static void hold_the_loader(void) {
  const int started = descriptor("NUVEX_LOADER_LOCK_STARTED_FD");
  const int release = descriptor("NUVEX_LOADER_LOCK_RELEASE_FD");
  if (started < 0 || release < 0) return;
  char byte = 1;
  if (write(started, &byte, 1) != 1) return;
  while (read(release, &byte, 1) < 0) {}
}
