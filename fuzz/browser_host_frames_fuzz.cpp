// The native-messaging host's frame loop on the input as standard input, without a desktop program
// (no HOME): every message that parses is answered by the host itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/fd.h"
#include "browser/link_host.h"

using namespace corvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("HOME");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fd::Owned input(::memfd_create("frames", MFD_CLOEXEC));
  if (!input || ::write(input.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(input.get(), 0, SEEK_SET);
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (browser_link::run_host("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", input.get(), sink) != 0) {
    std::abort();
  }
  return 0;
}
