// JSON helpers shared by every module: the compact writer, the guarded reader for outside input and
// strict readers of command arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::json {

using Value = nlohmann::json;             // objects keep their keys sorted (byte order)
using Ordered = nlohmann::ordered_json;   // objects keep insertion order (records)

// Nesting depth allowed in outside input unless a caller says otherwise.
inline constexpr std::size_t kDefaultMaxDepth = 64;

// Compact text: no whitespace between tokens; invalid UTF-8 in strings becomes U+FFFD instead of
// throwing. For a Value the keys come out sorted.
std::string compact(const Value& v);
std::string compact(const Ordered& v);

// Pretty text for the configuration files: two-space indentation, one key per line, ": " between
// key and value, no newline after the closing brace.
std::string pretty(const Ordered& v);

struct ParseOptions {
  std::size_t max_depth = kDefaultMaxDepth;
  bool reject_duplicate_keys = false;
};

// Parses outside input. None for malformed JSON, invalid UTF-8, nesting deeper than max_depth and,
// when asked, an object that names one key twice. Never throws.
std::optional<Value> parse(std::string_view text, ParseOptions options = {});
std::optional<Ordered> parse_ordered(std::string_view text, ParseOptions options = {});

// Strict readers of one member of an object. None when the value is not an object, the key is
// missing, or the member has another type: an unsigned reader takes no negative number, an
// integer reader no fraction (not even 1.0), a string reader no number.
std::optional<std::string> get_string(const Value& object, std::string_view key);
std::optional<bool> get_bool(const Value& object, std::string_view key);
std::optional<std::int64_t> get_i64(const Value& object, std::string_view key);
std::optional<std::uint64_t> get_u64(const Value& object, std::string_view key);

// The same checks for a value already in hand.
std::optional<std::int64_t> as_i64(const Value& v);
std::optional<std::uint64_t> as_u64(const Value& v);

// The texts of the string elements, in order; other elements are skipped, not searched into.
std::vector<std::string> strings(std::span<const Value> elements);

}  // namespace corvane::json
