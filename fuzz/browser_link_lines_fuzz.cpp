// The extension link's line reader over a descriptor holding the input, and the link server's
// splitter over the same bytes in pieces (both must find the same messages), then what both ends do
// with each message: its kind, type and id, the error answer and the line written back.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "browser/browser_link.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fd::Owned input(::memfd_create("lines", MFD_CLOEXEC));
  if (!input || ::write(input.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(input.get(), 0, SEEK_SET);
  browser_link::LineReader reader(input.get());
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The link server's splitter, given the same bytes in pieces of changing sizes, must find the same
  // messages and stop where the reader stops.
  std::vector<json::Value> split;
  {
    browser_link::LineSplitter splitter;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::size_t piece = size > 0 ? data[0] % 61 + 1 : 1;
    bool going = true;
    while (going && !rest.empty()) {
      std::string_view chunk = rest.substr(0, piece);
      rest.remove_prefix(chunk.size());
      piece = piece * 7 % 8209 + 1;
      while (going && !chunk.empty()) {
        const auto step = splitter.take(chunk);
        if (step.kind == browser_link::LineSplitter::Step::Kind::TooLong) going = false;
        if (step.kind != browser_link::LineSplitter::Step::Kind::Line) continue;
        if (step.line.size() > browser_link::kMaxLine || step.line.back() != '\n') std::abort();
        auto message = browser_link::parse_line(step.line);
        if (!message) going = false;
        if (message) split.push_back(std::move(*message));
      }
    }
  }
  std::size_t read = 0;
  while (auto message = reader.read_line()) {
    if (read >= split.size() || *message != split[read]) std::abort();
    ++read;
    if (!message->is_object()) std::abort();
    const std::string kind = browser_link::kind_of(*message);
    if (kind.size() > 32) std::abort();
    (void)browser_link::type_of(*message);
    const json::Value answer = browser_link::error_answer("desktop_no_reply", browser_link::id_of(*message));
    (void)browser_link::write_line(sink, *message);
    (void)json::compact(answer);
  }
  if (read != split.size()) std::abort();
  // The same bytes taken as one whole line.
  if (auto line = browser_link::parse_line({reinterpret_cast<const char*>(data), size})) {
    if (!line->is_object() || size > browser_link::kMaxLine) std::abort();
  }
  return 0;
}
