#include "base/json.h"

#include <array>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"

namespace corvane::json {

namespace {

template <class J>
std::string dump_compact(const J& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the value from the parser's events while counting depth and, when asked, remembering the
// keys of every open object. A member given twice keeps its first place and its last value, as the
// library's own parser does.
template <class J>
class GuardedBuilder final : public nlohmann::json_sax<J> {
  using string_t = typename J::string_t;

 public:
  GuardedBuilder(J& result, ParseOptions options) : result_(result), options_(options) {}

  bool null() override { return scalar(J(nullptr)); }
  bool boolean(bool v) override { return scalar(J(v)); }
  bool number_integer(typename J::number_integer_t v) override { return scalar(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) override { return scalar(J(v)); }
  bool number_float(typename J::number_float_t v, const string_t&) override { return scalar(J(v)); }
  bool string(string_t& v) override { return scalar(J(std::move(v))); }
  bool binary(typename J::binary_t&) override { return false; }  // JSON text has none

  bool start_object(std::size_t) override { return open(J::object()); }
  bool key(string_t& k) override {
    if (options_.reject_duplicate_keys && !keys_.back().insert(k).second) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (options_.reject_duplicate_keys) keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const typename J::exception&) override { return false; }

 private:
  // Places `v` where the text has it: the root, the next element of the open array, or the member
  // of the open object under the last key read. The address stays valid while `v` is the innermost
  // open container, since only it grows meanwhile.
  J* put(J v) {
    if (open_.empty()) {
      result_ = std::move(v);
      return &result_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    J& slot = parent[std::move(key_)];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(J v) {
    put(std::move(v));
    return true;
  }

  bool open(J container) {
    if (open_.size() >= options_.max_depth) return false;
    const bool object = container.is_object();
    open_.push_back(put(std::move(container)));
    if (object && options_.reject_duplicate_keys) keys_.emplace_back();
    return true;
  }

  J& result_;
  ParseOptions options_;
  std::vector<J*> open_;
  string_t key_;
  std::vector<std::set<string_t>> keys_;
};

template <class J>
std::optional<J> parse_guarded(std::string_view text, ParseOptions options) {
  J result;
  GuardedBuilder<J> builder(result, options);
  try {
    // sax_parse answers false when the builder refuses an event and on a parse error (the builder
    // answers parse_error with false, so nothing is thrown for malformed text).
    if (!J::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return result;
}

// A string as the compact writer escapes it: quotes, backslash and the controls escaped (\b \t \n
// \f \r by name, others as \u00xx), every other character as it is, U+FFFD for each maximal
// ill-formed subsequence. Runs of plain bytes go out as slices of `s`, never copied.
void escaped_to(std::string_view s, const std::function<void(std::string_view)>& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out("\"");
  std::size_t plain = 0;  // start of the run not yet written
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    std::string_view escape;
    std::array<char, 6> control{};
    std::size_t size = 1;
    if (byte >= 0x80) {
      const text::Char c = text::decode(s, i);
      size = c.size;
      if (c.valid) {
        i += size;
        continue;
      }
      escape = text::kReplacementBytes;
    } else if (byte == '"') {
      escape = "\\\"";
    } else if (byte == '\\') {
      escape = "\\\\";
    } else if (byte >= 0x20) {
      ++i;
      continue;
    } else if (byte == '\b') {
      escape = "\\b";
    } else if (byte == '\t') {
      escape = "\\t";
    } else if (byte == '\n') {
      escape = "\\n";
    } else if (byte == '\f') {
      escape = "\\f";
    } else if (byte == '\r') {
      escape = "\\r";
    } else {
      control = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      escape = std::string_view(control.data(), control.size());
    }
    if (i > plain) out(s.substr(plain, i - plain));
    out(escape);
    i += size;
    plain = i;
  }
  if (s.size() > plain) out(s.substr(plain));
  out("\"");
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string compact(const Value& v) { return dump_compact(v); }
std::string compact(const Ordered& v) { return dump_compact(v); }

void compact_to(const Value& v, const std::function<void(std::string_view)>& out) {
  switch (v.type()) {
    case Value::value_t::object: {
      out("{");
      bool first = true;
      for (const auto& [key, field] : v.items()) {
        if (!first) out(",");
        first = false;
        escaped_to(key, out);
        out(":");
        compact_to(field, out);
      }
      out("}");
      return;
    }
    case Value::value_t::array: {
      out("[");
      bool first = true;
      for (const Value& element : v) {
        if (!first) out(",");
        first = false;
        compact_to(element, out);
      }
      out("]");
      return;
    }
    case Value::value_t::string:
      escaped_to(v.get_ref<const std::string&>(), out);
      return;
    default:  // null, true, false and numbers: no secret in them, and the library's digits exactly
      out(compact(v));
      return;
  }
}

Value to_value(const Ordered& v) { return Value(v); }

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
    if (v.is_string()) out.push_back(v.get_ref<const std::string&>());
  }
  return out;
}

}  // namespace corvane::json
