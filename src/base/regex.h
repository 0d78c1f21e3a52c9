// Fixed patterns of the program on PCRE2: the secret rules, the shield's classification and
// whatever else matches text with a regular expression goes through this one type.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

struct pcre2_real_code_8;  // pcre2_code_8, PCRE2's compiled pattern

namespace corvane::regex {

// Byte offsets [begin, end) into the subject searched.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  std::string_view of(std::string_view subject) const { return subject.substr(begin, end - begin); }
  bool operator==(const Span&) const = default;
};

// Capture groups a pattern may have: every match has room for the whole match and these.
inline constexpr unsigned kMaxGroups = 3;

// One match: the whole of it and its capture groups.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::array<Span, kMaxGroups> groups{};  // groups 1 to kMaxGroups

  // Group n (0: the whole match). A group that took no part in the match, or that the pattern does
  // not have, is the empty span at the match's start.
  Span group(unsigned n) const {
    if (n == 0) return {begin, end};
    return n <= kMaxGroups ? groups[n - 1] : Span{begin, begin};
  }
};

// One compiled pattern: UTF, UCP (Unicode \b, \s, \d and case folding) and DOLLAR_ENDONLY ("$" is the
// very end of the subject only), with JIT where the engine has it (without it the interpreter gives
// the same matches, only slower).
//
// Read-only once built, so any number of threads may search with one pattern at once: a search
// never shares its match state with another one that runs at the same time.
class Pattern {
 public:
  // A pattern the engine refuses, or one with more than kMaxGroups groups, is a fault of the
  // program: "<what>: <source>: <reason> at offset N" on standard error, then abort.
  Pattern(std::string_view source, std::string_view what);
  ~Pattern();
  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&& other) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match that starts at `start` or later (a character boundary; look-behind such as
  // \b still sees the bytes before it). `subject` must be valid UTF-8: it is not checked again. None
  // when nothing matches, when `start` is past the end, and also when the engine gives up on a
  // pathological subject (its backtracking is bounded), which callers treat as no match.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;

  // Every match from `start` on, left to right and without overlap, until take() answers false. An
  // empty match moves the next search one character on.
  void each(std::string_view subject, const std::function<bool(const Match&)>& take, std::size_t start = 0) const;

 private:
  pcre2_real_code_8* code_;
};

}  // namespace corvane::regex
