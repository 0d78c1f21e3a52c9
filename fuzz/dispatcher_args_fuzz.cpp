// Command arguments from a page through the strict argument reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/dispatcher.h"

using namespace corvane;
using namespace corvane::dispatcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto arguments = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!arguments) return 0;
  static const auto params = args(text("id"), boolean("allow"), u64("rememberMinutes"), optional(text("digest")),
                                  any("answer"), text_list("allowOnly"), optional(unsigned_size("line")));
  auto read = read_args("fuzz_command", *arguments, params);
  if (auto* values = std::get_if<0>(&read)) {
    // What was accepted has the kinds the parameters promise.
    const json::Value& member = (*arguments)["rememberMinutes"];
    if (!member.is_number_integer() || (member.is_number_integer() && !member.is_number_unsigned() &&
                                        member.get<std::int64_t>() < 0)) {
      __builtin_trap();
    }
    if (std::get<2>(*values) != member.get<std::uint64_t>()) __builtin_trap();
  }
  return 0;
}
