// The supporter's input batches as the page hands them over: the events reader over arbitrary JSON
// text, then the batch into a controlled session on a recording sink, through the same walk as the
// remote_input command (clipboard events on a recording clipboard). Checks the promises: a list that
// reads gives events whose positions land inside the session's screen, at most as many events handled
// as given, nothing held after the session ends, and no text run longer than 20 UTF-16 units.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/input.h"
#include "remote/session.h"

namespace {

using namespace corvane;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::RecordingClipboard clip;
  static const auto owner = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
  const auto events = remote::read_events(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!events) return 0;

  // A fixed clock: every batch falls in one rate window of its own session; no pause is waited.
  auto sink = std::make_shared<platform::RecordingInput>();
  remote::Remote remote(
      sink, [] { return std::chrono::steady_clock::time_point{}; }, [](std::chrono::steady_clock::duration) {});
  const remote::RemoteRect screen{2.0, -100, 50, 1600, 1200};
  remote.begin(screen, true);
  clip.clear_calls();
  const Result<std::uint64_t> handled = remote::run_input(remote, *owner, *events);
  if (handled) require(*handled <= events->size());
  if (events->size() > remote::kMaxBatch) require(!handled && handled.error() == "too_many");

  for (const auto& p : sink->posted()) {
    using Kind = platform::RecordingInput::Posted::Kind;
    if (p.kind == Kind::Mouse && p.mouse.pixel) {
      require(p.mouse.pixel->x >= -100 && p.mouse.pixel->x < 1500);
      require(p.mouse.pixel->y >= 50 && p.mouse.pixel->y < 1250);
    }
    if (p.kind == Kind::Text) require(!p.text.empty() && p.text.size() <= 20);
    if (p.kind == Kind::Key) require(p.key.evdev_code != 0);
  }
  remote.end();
  require(remote.held_keys().empty() && remote.held_buttons().empty() && !remote.is_active());
  return 0;
}
