/*
 * Wraps nlohmann's JSON library with a reader that limits nesting and can refuse repeated keys,
 * writers that do not throw on invalid UTF-8, and typed member access. Parsing runs the library's
 * DOM builder behind callbacks that may stop it early, and every failure comes out as an empty
 * optional. The readers do not convert between JSON types, so a missing member and one of the
 * wrong type look the same to the caller.
 */
#include "base/json.h"

#include <limits>
#include <set>
#include <vector>

namespace corvane::json {

namespace {

template <class J>
std::string dump_compact(const J& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the value through nlohmann's own DOM builder while counting depth and, when asked,
// remembering the keys of every open object.
template <class J>
class GuardedSax : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  GuardedSax(J& result, ParseOptions options) : Base(result, false), options_(options) {}

  // The depth check comes before the builder sees the object, and returning false stops the parse.
  // The key set pushed here is popped in end_object, so both must test the same option.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (options_.reject_duplicate_keys) keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    if (options_.reject_duplicate_keys) keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(typename J::string_t& k) {
    // The top set belongs to the innermost open object, as arrays push none. {"a":{"a":1}}
    // therefore passes, while {"a":1,"a":2} is refused at the second key.
    if (options_.reject_duplicate_keys && !keys_.back().insert(k).second) return false;
    return Base::key(k);
  }

 private:
  // With max_depth 2, [[1]] passes and [[[1]]] stops at the third bracket. Objects and arrays
  // share the count, and a bare scalar uses none of it.
  bool enter() { return ++depth_ <= options_.max_depth; }

  ParseOptions options_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

template <class J>
std::optional<J> parse_guarded(std::string_view text, ParseOptions options) {
  J result;
  GuardedSax<J> sax(result, options);
  try {
    // sax_parse stops (answers false) when a callback refuses; parse errors answer false as well
    // because the DOM builder is made with exceptions off.
    if (!J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (sax.is_errored()) return std::nullopt;
  return result;
}

// The returned pointer leads into `object` and is valid only while that value lives unchanged.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string compact(const Value& v) { return dump_compact(v); }
std::string compact(const Ordered& v) { return dump_compact(v); }

std::string pretty(const Ordered& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Value> parse(std::string_view text, ParseOptions options) {
  return parse_guarded<Value>(text, options);
}

std::optional<Ordered> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_guarded<Ordered>(text, options);
}

std::optional<std::int64_t> as_i64(const Value& v) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
  // kinds. So -5 leaves here, while 5 takes the range check below; 9223372036854775808 is one too
  // large and gives none.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A signed value can still be non-negative when code built it from an int instead of parsing it.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string> get_string(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> get_i64(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v == nullptr ? std::nullopt : as_i64(*v);
}

std::optional<std::uint64_t> get_u64(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v == nullptr ? std::nullopt : as_u64(*v);
}

std::vector<std::string> strings(std::span<const Value> elements) {
  std::vector<std::string> out;
  for (const auto& v : elements) {
    // get_ref refers to the stored text, so the only copy is the one made into `out`.
    if (v.is_string()) out.push_back(v.get_ref<const std::string&>());
  }
  return out;
}

}  // namespace corvane::json
