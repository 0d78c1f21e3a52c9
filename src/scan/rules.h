// The secret rules: fifteen fixed patterns for keys, tokens and passwords in plain text, the
// placeholder check that keeps example values out, the masked preview (the only form in which a
// found value is ever shown), and the two file-name checks of the file scan. The file scan, the
// actions on findings and the clipboard shield all match through these, so they agree on what a
// secret is. Everything here is a pure function and may be called from any thread.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "base/secret.h"

namespace corvane::sprawl {

// One secret rule.
struct Rule {
  std::string_view id;        // snake_case; a finding's `rule`, and what extraction is asked for
  std::string_view label;     // shown to the user
  std::string_view severity;  // "high" or "medium"
  std::string_view pattern;   // PCRE2 syntax, compiled with Unicode semantics
  unsigned group;             // the capture group that holds the value; 0: the whole match
  bool settings_only;         // the file scan applies it to settings files only
};

inline constexpr std::size_t kRuleCount = 15;

// The rules in priority order: where several match one line, the first one in this table wins.
// Anthropic keys also fit the OpenAI row, which is why they come first.
inline constexpr std::array<Rule, kRuleCount> RULES{{
    {"private_key", "Private key", "high", R"(-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----)", 0, false},
    {"aws_access_key", "AWS access key", "high", R"(\b((?:AKIA|ASIA)[0-9A-Z]{16})\b)", 1, false},
    {"aws_secret_key", "AWS secret key", "high", R"((?i)aws_secret_access_key\s*[:=]\s*["']?([A-Za-z0-9/+=]{40}))", 1,
     false},
    {"github_token", "GitHub token", "high",
     R"(\b((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{60,})\b)", 1, false},
    {"gitlab_token", "GitLab token", "high", R"(\b(glpat-[A-Za-z0-9_-]{20,})\b)", 1, false},
    {"slack_token", "Slack token", "high", R"(\b(xox[baprs]-[A-Za-z0-9-]{10,})\b)", 1, false},
    {"stripe_key", "Stripe live key", "high", R"(\b((?:sk|rk)_live_[A-Za-z0-9]{20,})\b)", 1, false},
    {"google_api_key", "Google API key", "medium", R"(\b(AIza[0-9A-Za-z_-]{35})\b)", 1, false},
    {"anthropic_key", "Anthropic API key", "high", R"(\b(sk-ant-[A-Za-z0-9_-]{40,})\b)", 1, false},
    {"openai_key", "OpenAI API key", "high", R"(\b(sk-(?:proj-)?[A-Za-z0-9_-]{40,})\b)", 1, false},
    {"sendgrid_key", "SendGrid API key", "high", R"(\b(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})\b)", 1, false},
    {"azure_storage_key", "Azure storage key", "high", R"(AccountKey=([A-Za-z0-9+/=]{80,}))", 1, false},
    {"database_url", "Database password in a connection string", "high",
     R"(\b(?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|redis|rediss|amqps?|mssql)://[^:\s/@]+:([^@\s/]{3,})@)", 1,
     false},
    {"npm_token", "npm token", "high", R"(\b(npm_[A-Za-z0-9]{36})\b)", 1, false},
    {"password_assignment", "Password or secret in a settings file", "medium",
     R"((?i)\b(?:password|passwd|pwd|pass|secret|api[_-]?key|apikey|access[_-]?token|auth[_-]?token|client[_-]?secret|private[_-]?key)\b["']?\s*[:=]\s*["']?([^\s"'#,;]{8,200}))",
     1, true},
}};

inline constexpr std::size_t kPrivateKeyRow = 0;

// The rule whose id is exactly `id`, or none.
const Rule* find_rule(std::string_view id);

// The fifteen patterns compiled, entry i for RULES[i]. A match's value is its group RULES[i].group.
class Compiled {
 public:
  Compiled();
  const regex::Pattern& operator[](std::size_t row) const { return patterns_[row]; }

 private:
  std::vector<regex::Pattern> patterns_;
};

// The shared compiled set, built on first use (once per process, under a once-only guard) and
// kept until exit. A pattern the engine refuses is a programming error: the program stops with a
// message that begins "valid rule".
const Compiled& compiled();

// A value found by match_secret: its rule and a copy of the value.
struct SecretMatch {
  const Rule* rule;
  secret::String value;
};

// The first secret in the first 400 lines of `text`: lines longer than 4,096 bytes are passed over,
// rows are tried in table order, and a value that is a placeholder lets the next row try (except
// for private keys, whose value is the begin marker itself). The settings-only flag plays no part.
// Invalid UTF-8 is read as U+FFFD.
std::optional<SecretMatch> match_secret(std::string_view text);

// Whether a value is an example, a template marker or otherwise no real secret: empty, one
// character repeated, or holding (in ASCII lower case) one of the known marker words anywhere.
bool placeholder(std::string_view value);

// The masked preview "{}… ({} characters)": the value's first 2 characters (first 4 from 13
// characters on), then the number of characters. Characters are Unicode scalar values.
std::string mask(std::string_view value);

// Whether the file scan reads a file's text at all, by its name and extension.
bool candidate(const std::filesystem::path& path);
// Whether the settings-only rule applies to a file.
bool settings_like(const std::filesystem::path& path);

// The two checks on a bare file name (the walk has names in hand, not paths).
bool candidate_name(std::string_view file_name);
bool settings_like_name(std::string_view file_name);

// Lines as the rules see them: a line ends at "\n", a "\r" just before it goes with it, a last
// line without "\n" counts, and a text ending in "\n" has no empty line after it.
struct Line {
  std::size_t begin;  // offset of its first byte
  std::size_t end;    // offset just past its content ("\r\n" not included)
  std::size_t next;   // offset of the next line
};

// The line that starts at offset `pos` (< text.size()) of `text`.
Line line_at(std::string_view text, std::size_t pos);

// The first `max_lines` lines of `text`.
std::vector<Line> cut_lines(std::string_view text, std::size_t max_lines = SIZE_MAX);

// The first line of `text` (empty for an empty text).
std::string_view first_line(std::string_view text);

// What a matching pass does with one row's value on one line.
enum class Verdict {
  NextRow,  // not taken: the next row in table order may try this line
  Taken,    // the line gave its finding: no further row is tried on it
  Stop,     // no further line is wanted
};

struct LineHit {
  std::size_t line;  // 1-based
  std::size_t row;   // index into RULES
  std::string_view value;
};

// The matching pass that match_secret and the file scan share. `text` must be valid UTF-8. For the
// first `max_lines` lines that are at most 4,096 bytes long, in order, and within a line for each
// row of `rows` whose pattern matches it, in table order, calls take() with the row's first match
// on that line, until take() answers Taken (next line) or Stop.
//
// It searches each row's pattern over runs of lines rather than line by line, and looks at a line
// only where a pattern hit it; where a match runs past the end of its line, the line is searched
// again on its own. Either way the result is that of the line-by-line search.
void each_line_hit(std::string_view text, std::size_t max_lines, std::bitset<kRuleCount> rows,
                   const std::function<Verdict(const LineHit&)>& take);

inline constexpr std::size_t kMaxLineBytes = 4096;

}  // namespace corvane::sprawl
