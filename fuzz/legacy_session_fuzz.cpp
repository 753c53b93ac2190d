// The session file of the older storage form, read when sessions are
// imported: any bytes load or fail, and a loaded session writes as a record.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/session/legacy_session_file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  // A file in memory: the reader opens a path, and nothing touches the disk.
  const int fd = ::memfd_create("legacy-session", MFD_CLOEXEC);
  NUVEX_FUZZ_CHECK(fd >= 0, "memfd_create");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    NUVEX_FUZZ_CHECK(n > 0, "write");
    done += static_cast<std::size_t>(n);
  }
  auto session = session::legacy::load_session("fuzz", "/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (session) (void)session::session_to_json(*session);
  return 0;
}
