// The extension link's line reader over a descriptor holding the input, then what both ends do with
// each message it gives: its kind, type and id, the error answer and the line written back.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/fd.h"
#include "browser/browser_link.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fd::Owned input(::memfd_create("lines", MFD_CLOEXEC));
  if (!input || ::write(input.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(input.get(), 0, SEEK_SET);
  browser_link::LineReader reader(input.get());
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  while (auto message = reader.read_line()) {
    if (!message->is_object()) std::abort();
    const std::string kind = browser_link::kind_of(*message);
    if (kind.size() > 32) std::abort();
    (void)browser_link::type_of(*message);
    const json::Value answer = browser_link::error_answer("desktop_no_reply", browser_link::id_of(*message));
    (void)browser_link::write_line(sink, *message);
    (void)json::compact(answer);
  }
  // The same bytes taken as one whole line.
  if (auto line = browser_link::parse_line({reinterpret_cast<const char*>(data), size})) {
    if (!line->is_object() || size > browser_link::kMaxLine) std::abort();
  }
  return 0;
}
