// Loaded with LD_PRELOAD into a program a test means to kill at a chosen
// point of a write: the call is made (or half made) and the program then
// stops for good, having created the file PAUSE_SHIM_MARK, so that the test
// knows when to send SIGKILL. Built for tests only.
//
//   PAUSE_SHIM_WRITE_OVER=N     a write of more than N bytes to a regular
//                               file writes only its first half, then stops;
//   PAUSE_SHIM_RENAME_OF=SUFFIX a rename (rename, renameat, renameat2) whose
//                               source or target ends with SUFFIX is made,
//                               then the program stops.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void stop_for_good(void) {
  const char* mark = getenv("PAUSE_SHIM_MARK");
  if (mark != NULL) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  for (;;) pause();
}

static int ends_with(const char* path, const char* suffix) {
  if (path == NULL || suffix == NULL || *suffix == '\0') return 0;
  const size_t n = strlen(path), m = strlen(suffix);
  return n >= m && strcmp(path + n - m, suffix) == 0;
}

static void after_rename(int result, const char* from, const char* to) {
  const char* suffix = getenv("PAUSE_SHIM_RENAME_OF");
  if (result == 0 && (ends_with(from, suffix) || ends_with(to, suffix))) stop_for_good();
}

ssize_t write(int fd, const void* buf, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "write");
  const char* over = getenv("PAUSE_SHIM_WRITE_OVER");
  struct stat st;
  if (over != NULL && count > strtoull(over, NULL, 10) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    size_t done = 0;
    while (done < count / 2) {
      const ssize_t n = real(fd, (const char*)buf + done, count / 2 - done);
      if (n <= 0) break;
      done += (size_t)n;
    }
    stop_for_good();
  }
  return real(fd, buf, count);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "rename");
  const int result = real(from, to);
  after_rename(result, from, to);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "renameat");
  const int result = real(from_dir, from, to_dir, to);
  after_rename(result, from, to);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
  const int result = real(from_dir, from, to_dir, to, flags);
  after_rename(result, from, to);
  return result;
}
