#include "scan/rules.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.h"

namespace corvane::sprawl {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class String>
void lower_into(String& out, std::string_view s) {
  out.resize(s.size());
  std::transform(s.begin(), s.end(), out.begin(), ascii_lower);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The name and extension of a file name, lower-cased in ASCII. The names and extensions they are
// compared with are ASCII, and an ASCII byte never belongs to an ill-formed UTF-8 sequence, so the
// raw bytes give the same answers as the name decoded with U+FFFD would.
struct NameParts {
  std::string name;
  std::optional<std::string_view> extension;  // into `name`
};

NameParts name_parts(std::string_view file_name) {
  NameParts parts;
  lower_into(parts.name, file_name);
  const std::string_view name = parts.name;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) parts.extension = name.substr(dot + 1);
  return parts;
}

constexpr std::array<std::string_view, 39> kCandidateExtensions{
    "env", "txt", "json", "yml",  "yaml", "ini", "cfg", "conf", "config", "properties", "toml", "xml", "ps1",
    "sh",  "bash", "zsh", "bat",  "cmd",  "py",  "js",  "ts",   "mjs",    "cjs",        "rb",   "php", "go",
    "java", "cs",  "tf",  "tfvars", "pem", "key", "csv", "md",  "sql",    "ipynb",      "npmrc", "pypirc", "netrc"};
constexpr std::array<std::string_view, 6> kCandidateNames{".netrc",  ".npmrc",      "config",
                                                          ".pypirc", "credentials", ".git-credentials"};
constexpr std::array<std::string_view, 16> kSettingsExtensions{
    "env",  "ini",  "cfg",    "yml",    "txt",    "xml",    "conf",  "yaml",
    "toml", "json", "npmrc", "netrc", "config", "tfvars", "pypirc", "properties"};
constexpr std::array<std::string_view, 5> kSettingsNames{".netrc", ".npmrc", ".pypirc", "credentials",
                                                         ".git-credentials"};

constexpr std::array<std::string_view, 26> kPlaceholderMarkers{
    "changeme", "change_me",   "example",     "your_",  "your-",  "<",         ">",        "${",   "{{",
    "xxxx",     "****",        "placeholder", "password123", "process.env", "os.environ", "getenv", "env(",
    "dummy",    "secret_here", "redacted",    "todo",   "none",   "null",      "undefined", "true", "false"};

// The last component of a path, as the file-name checks see it: trailing slashes do not count,
// and ".." names no file.
std::string_view file_name_of(const std::filesystem::path& path) {
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const std::size_t slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  return name == ".." ? std::string_view{} : name;
}

// The search of one run of lines that are none longer than the cap: lines[first, last).
class Run {
 public:
  // `number` is the count of lines before lines[0] in the text.
  Run(std::string_view text, const std::vector<Line>& lines, std::size_t number, std::size_t first, std::size_t last)
      : text_(text), lines_(lines), number_(number), first_(first), last_(last),
        subject_(text.substr(0, lines[last - 1].end)) {}

  // Finds the first line at or after `from` that `row`'s pattern matches, searching the rest of the
  // run at once and looking at a single line only where a match ran past its end.
  void seek(std::size_t row, std::size_t from) {
    Next& next = next_[row];
    const regex::Pattern& pattern = compiled()[row];
    while (from < last_) {
      std::optional<regex::Match> m = pattern.search(subject_, lines_[from].begin);
      if (!m) break;
      const std::size_t line = line_of(m->begin, from);
      if (m->begin >= lines_[line].end) {  // on a line break: no pattern starts with white space
        from = line + 1;
        continue;
      }
      if (m->end > lines_[line].end) {
        // The run-wide match is the first one that starts on this line, but it borrowed text of
        // the next line; the line's own match, if any, starts there or later.
        m = pattern.search(text_.substr(0, lines_[line].end), m->begin);
        if (!m) {
          from = line + 1;
          continue;
        }
      }
      next = {true, line, *m};
      return;
    }
    next.live = false;
  }

  bool walk(std::bitset<kRuleCount> rows, const std::function<Verdict(const LineHit&)>& take) {
    for (std::size_t row = 0; row < kRuleCount; ++row) {
      if (rows[row]) seek(row, first_);
    }
    for (;;) {
      std::size_t line = last_;
      for (std::size_t row = 0; row < kRuleCount; ++row) {
        if (rows[row] && next_[row].live) line = std::min(line, next_[row].line);
      }
      if (line == last_) return true;
      bool taken = false;
      for (std::size_t row = 0; row < kRuleCount; ++row) {
        Next& next = next_[row];
        if (!rows[row] || !next.live || next.line != line) continue;
        if (!taken) {
          const Verdict verdict = take({number_ + line + 1, row, next.match.group(RULES[row].group).of(text_)});
          if (verdict == Verdict::Stop) return false;
          taken = verdict == Verdict::Taken;
        }
        seek(row, line + 1);
      }
    }
  }

 private:
  struct Next {
    bool live = false;
    std::size_t line = 0;
    regex::Match match;
  };

  // The line (at `from` or later) that holds byte `pos`.
  std::size_t line_of(std::size_t pos, std::size_t from) const {
    const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = lines_.begin() + static_cast<std::ptrdiff_t>(last_);
    const auto after = std::upper_bound(begin, end, pos, [](std::size_t p, const Line& l) { return p < l.begin; });
    return static_cast<std::size_t>(after - lines_.begin()) - 1;
  }

  std::string_view text_;
  const std::vector<Line>& lines_;
  std::size_t number_;
  std::size_t first_;
  std::size_t last_;
  std::string_view subject_;
  std::array<Next, kRuleCount> next_{};
};

}  // namespace

const Rule* find_rule(std::string_view id) {
  for (const Rule& rule : RULES) {
    if (rule.id == id) return &rule;
  }
  return nullptr;
}

Compiled::Compiled() {
  patterns_.reserve(kRuleCount);
  for (const Rule& rule : RULES) patterns_.emplace_back(rule.pattern, "valid rule");
}

const Compiled& compiled() {
  static const Compiled set;  // a once-only guard: concurrent first callers wait for it
  return set;
}

Line line_at(std::string_view text, std::size_t pos) {
  const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
  if (nl == nullptr) return {pos, text.size(), text.size()};
  const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
  const std::size_t end = at > pos && text[at - 1] == '\r' ? at - 1 : at;
  return {pos, end, at + 1};
}

std::vector<Line> cut_lines(std::string_view text, std::size_t max_lines) {
  std::vector<Line> lines;
  for (std::size_t pos = 0; pos < text.size() && lines.size() < max_lines; pos = lines.back().next) {
    lines.push_back(line_at(text, pos));
  }
  return lines;
}

std::string_view first_line(std::string_view text) {
  const std::vector<Line> lines = cut_lines(text, 1);
  return lines.empty() ? std::string_view{} : text.substr(lines[0].begin, lines[0].end - lines[0].begin);
}

void each_line_hit(std::string_view text, std::size_t max_lines, std::bitset<kRuleCount> rows,
                   const std::function<Verdict(const LineHit&)>& take) {
  // Lines are cut a block at a time, so that a file of short lines costs no line table of its size
  // (a 2 MiB file of empty lines would need 48 MB).
  constexpr std::size_t kBlockLines = 4096;
  std::vector<Line> lines;
  lines.reserve(std::min(kBlockLines, max_lines));
  std::size_t pos = 0;
  std::size_t done = 0;  // lines of earlier blocks
  while (pos < text.size() && done < max_lines) {
    lines.clear();
    const std::size_t block = std::min(kBlockLines, max_lines - done);
    for (; pos < text.size() && lines.size() < block; pos = lines.back().next) lines.push_back(line_at(text, pos));
    const auto too_long = [&](std::size_t i) { return lines[i].end - lines[i].begin > kMaxLineBytes; };
    std::size_t i = 0;
    while (i < lines.size()) {
      if (too_long(i)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < lines.size() && !too_long(j)) ++j;
      Run run(text, lines, done, i, j);
      if (!run.walk(rows, take)) return;
      i = j;
    }
    done += lines.size();
  }
}

std::optional<SecretMatch> match_secret(std::string_view text) {
  secret::String lossy;
  if (!text::valid(text)) {
    std::string decoded = text::utf8_lossy(text);
    lossy.assign(decoded.data(), decoded.size());
    secret::wipe(decoded);
    text = lossy.view();
  }
  std::optional<SecretMatch> found;
  each_line_hit(text, 400, std::bitset<kRuleCount>().set(), [&](const LineHit& hit) {
    if (hit.row != kPrivateKeyRow && placeholder(hit.value)) return Verdict::NextRow;
    found = SecretMatch{&RULES[hit.row], secret::String(hit.value)};
    return Verdict::Stop;
  });
  return found;
}

bool placeholder(std::string_view value) {
  if (value.empty()) return true;
  secret::String lower;
  lower_into(lower, value);
  for (std::string_view marker : kPlaceholderMarkers) {
    if (contains(lower.view(), marker)) return true;
  }
  const char32_t first = text::decode(value, 0).value;
  bool same = true;
  text::for_each_char(value, [&](char32_t c, std::string_view) { return same = c == first; });
  return same;
}

std::string mask(std::string_view value) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < value.size(); ++n) i += text::decode(value, i).size;
  std::string preview = text::utf8_lossy(text::first_chars(value, n < 13 ? 2 : 4));
  preview += "\u2026 (";
  preview += std::to_string(n);
  preview += " characters)";
  return preview;
}

bool candidate_name(std::string_view file_name) {
  const NameParts parts = name_parts(file_name);
  const std::string_view name = parts.name;
  if (starts_with(name, ".env") || starts_with(name, "id_")) return true;
  if (one_of(name, kCandidateNames)) return true;
  return parts.extension && one_of(*parts.extension, kCandidateExtensions);
}

bool settings_like_name(std::string_view file_name) {
  const NameParts parts = name_parts(file_name);
  const std::string_view name = parts.name;
  if (starts_with(name, ".env") || ends_with(name, ".env")) return true;
  if (parts.extension && one_of(*parts.extension, kSettingsExtensions)) return true;
  return one_of(name, kSettingsNames);
}

bool candidate(const std::filesystem::path& path) { return candidate_name(file_name_of(path)); }
bool settings_like(const std::filesystem::path& path) { return settings_like_name(file_name_of(path)); }

}  // namespace corvane::sprawl
