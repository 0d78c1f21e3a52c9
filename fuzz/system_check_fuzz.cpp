// Fuzzes the reader of the stored system-check report, a file that anything running as the user
// can rewrite: it must never crash or hang, and whatever it accepts must write out and read back
// the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scan/fullscan.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = fullscan::read(text);
  if (!stored) return 0;
  const std::string written = fullscan::write(*stored);
  const auto again = fullscan::read(written);
  if (!again || !(*again == *stored) || fullscan::write(*again) != written) std::abort();
  return 0;
}
