#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvane::regex {

static_assert(std::is_same_v<pcre2_code, pcre2_real_code_8>, "the header names PCRE2's 8-bit code type");

namespace {

[[noreturn]] void refuse(std::string_view source, std::string_view what, const char* reason, std::size_t offset) {
  std::fprintf(stderr, "%.*s: %.*s: %s at offset %zu\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(source.size()), source.data(), reason, offset);
  std::abort();
}

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// The match state of the calling thread, made on its first search and reused by every later one:
// a search fills it and copies the offsets out before it returns, so no two searches ever share
// it, and the walk over card candidates or a file's lines allocates nothing per search. Room for
// the whole match and kMaxGroups groups, which the constructor makes every pattern fit.
pcre2_match_data* thread_match_data() {
  thread_local const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create(kMaxGroups + 1, nullptr));
  return data.get();
}

// The offset just past the character that starts at `at` (a boundary of valid UTF-8).
std::size_t next_char(std::string_view s, std::size_t at) {
  ++at;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

Pattern::Pattern(std::string_view source, std::string_view what) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    refuse(source, what, reinterpret_cast<const char*>(message), offset);
  }
  std::uint32_t groups = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups > kMaxGroups) refuse(source, what, "more than three capture groups", source.size());
  // Without JIT (a build of the engine that lacks it) the interpreter runs the same pattern.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

Pattern::Pattern(Pattern&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Pattern& Pattern::operator=(Pattern&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
  }
  return *this;
}

std::optional<Match> Pattern::search(std::string_view subject, std::size_t start) const {
  if (code_ == nullptr || start > subject.size()) return std::nullopt;
  pcre2_match_data* data = thread_match_data();
  if (data == nullptr) return std::nullopt;
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
  // The engine's default match limit bounds backtracking; reaching it counts as no match.
  const int rc = pcre2_match(code_, bytes, subject.size(), start, PCRE2_NO_UTF_CHECK, data, nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  Match m;
  m.begin = ov[0];
  m.end = ov[1];
  // rc counts the groups up to the last one that took part; the ones after it are unset.
  for (unsigned n = 1; n <= kMaxGroups; ++n) {
    const bool set = static_cast<unsigned>(rc) > n && ov[2 * n] != PCRE2_UNSET;
    m.groups[n - 1] = set ? Span{ov[2 * n], ov[2 * n + 1]} : Span{m.begin, m.begin};
  }
  return m;
}

void Pattern::each(std::string_view subject, const std::function<bool(const Match&)>& take, std::size_t start) const {
  while (start <= subject.size()) {
    const std::optional<Match> m = search(subject, start);
    if (!m || !take(*m)) return;
    if (m->end > m->begin) {
      start = m->end;
    } else if (m->end < subject.size()) {
      start = next_char(subject, m->end);
    } else {
      return;
    }
  }
}

}  // namespace corvane::regex
