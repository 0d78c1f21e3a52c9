// The page's auto-type step list: the reader and the limits check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "remote/autotype.h"

using namespace corvane;

// Takes the input through JSON parsing, read_steps and validate, and returns quietly as soon as
// one of them refuses it. Whatever gets through is checked again here, independently of validate,
// and a broken promise traps so that the fuzzer records a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto steps = autotype::read_steps(*value);
  if (!steps) return 0;
  // Every entry became one step.
  if (!value->is_array() || steps->size() != value->size()) __builtin_trap();
  if (!autotype::validate(*steps).ok()) return 0;
  // What passes keeps to the limits.
  if (steps->empty() || steps->size() > autotype::kMaxSteps) __builtin_trap();
  for (const autotype::Step& step : *steps) {
    switch (step.kind) {
      case autotype::Step::Kind::Text: {
        const std::string_view t = step.text.view();
        if (!text::valid(t)) __builtin_trap();
        std::size_t chars = 0;
        // text::next moves i forward, so chars counts code points, not bytes: C3 A9 adds one.
        for (std::size_t i = 0; i < t.size(); ++chars) {
          const char32_t c = text::next(t, i);
          // Control characters are barred from text, so a tab (U+0009) can pass only as a Key
          // step.
          if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) __builtin_trap();
        }
        if (chars > autotype::kMaxTextChars) __builtin_trap();
        break;
      }
      case autotype::Step::Kind::Key:
        if (step.key != "tab" && step.key != "enter") __builtin_trap();
        break;
      case autotype::Step::Kind::Delay:
        if (step.ms > autotype::kMaxDelayMs) __builtin_trap();
        break;
    }
  }
  return 0;
}
