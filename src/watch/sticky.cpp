/*
 * Looks for passwords, keys, card numbers and recovery phrases written in sticky notes and desktop
 * text files, and tells whether they are exposed while the screen is shared. A scan lists the note
 * files, turns each into plain text by its extension and judges that text line by line; a finding
 * carries masked text in place of the value. The test for a password-like value serves twice, to
 * find a value and to blank further ones out of the context, so a change to it moves both. The
 * decoded note body is wiped before the next file is read, and no state is kept between scans.
 */
#include "watch/sticky.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>

#include "base/files.h"
#include "base/secret.h"
#include "base/text.h"
#include "platform/user_dirs.h"
#include "scan/rules.h"
#include "shield/presentation.h"
#include "shield/shield.h"

namespace corvane::sticky {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStickiesFolder = "Library/Containers/com.apple.Stickies/Data/Library/Stickies";
constexpr std::string_view kStickiesDatabase = "Library/StickiesDatabase";

// Compared whole with what presentation::process_key returns, so an entry matches only when
// spelled exactly as that function gives the name.
constexpr std::array<std::string_view, 12> kNotePrograms = {
    "xpad",     "gedit",     "knotes",          "sticky",            "notepad",
    "stickies", "textedit",  "stickynot",       "microsoft.notes",   "gnome-text-editor",
    "indicator-stickynotes", "com.vixalien.sticky",
};

// Searched as substrings of the lowered line, so entries must be lower case. The ":" or space
// after "pin" keeps words such as "shopping" from counting as a label.
constexpr std::array<std::string_view, 15> kLabelWords = {
    "password", "passwd", "pwd", "pass:",  "passcode", "pin:", "pin ",     "login",
    "wifi",     "wi-fi",  "secret", "api key", "token", "otp",  "recovery",
};

// Groups that hold tables, metadata or picture data instead of note text. Left in, a font name or
// a run of picture digits would be judged as if someone had written it.
constexpr std::array<std::string_view, 8> kSkippedDestinations = {
    "fonttbl", "colortbl", "expandedcolortbl", "stylesheet", "info", "pict", "listtable", "listoverridetable",
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '-' || c == '=' || c == '\t' || c == ' ' || c == ':'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Covers digits and numerals of every script, where is_digit knows only 0-9.
bool is_number(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Length limits on previews and contexts are in characters, not bytes: four bullets, a space and
// four digits are 9 characters but 17 bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  text::for_each_char(s, [&](char32_t, std::string_view) {
    ++n;
    return true;
  });
  return n;
}

// --- Masking a context ------------------------------------------------------------------------------

// Parts of a line on the way to its context: text still to be looked at, or a mask already put in.
struct Part {
  std::string text;
  // Once set, later searches pass the part by, so the text of a mask is not itself taken for a
  // secret.
  bool masked;
};

// Byte offsets into the text handed to the finder, with end exclusive.
struct Span {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

// Replaces, in every part not yet masked, each span that `find` reports (the first one at or after
// the start of what is left) by its replacement, which is not looked at again.
template <class Find>
void mask_spans(std::vector<Part>& parts, Find find) {
  std::vector<Part> out;
  for (Part& part : parts) {
    if (part.masked) {
      out.push_back(std::move(part));
      continue;
    }
    std::string_view rest = part.text;
    while (!rest.empty()) {
      const std::optional<Span> hit = find(rest);
      // An empty span would leave the rest unshortened and loop forever, and one past the end
      // cannot be cut. Either one, like no hit at all, leaves the remainder unmasked for the next
      // finder.
      if (!hit || hit->end <= hit->begin || hit->end > rest.size()) break;
      if (hit->begin > 0) out.push_back({std::string(rest.substr(0, hit->begin)), false});
      out.push_back({hit->replacement, true});
      rest.remove_prefix(hit->end);
    }
    if (!rest.empty()) out.push_back({std::string(rest), false});
    secret::wipe(part.text);
  }
  parts = std::move(out);
}

// Masks only the rule's value group, so the words around the value stay readable. A private key is
// the exception: its whole match is replaced. An empty group counts as no hit.
std::optional<Span> rule_span(std::size_t row, std::string_view text) {
  const auto m = sprawl::compiled()[row].search(text);
  if (!m) return std::nullopt;
  if (row == sprawl::kPrivateKeyRow) return Span{m->begin, m->end, "private key"};
  const regex::Span value = m->group(sprawl::RULES[row].group);
  if (value.empty()) return std::nullopt;
  return Span{value.begin, value.end, sprawl::mask(value.of(text))};
}

// Where the card number with these digits stands in `text`: its digits in order, with at most one
// space or "-" between two of them.
std::optional<Span> card_span(std::string_view text) {
  std::optional<std::string> digits = shield::card_number(text);
  if (!digits) return std::nullopt;
  std::optional<Span> out;
  // Tries each start in turn. For digits "1234" in "x12-34" the start at 1 takes "12", steps over
  // the "-" because a "3" follows, takes "34" and gives the span 1 to 6. Two separators in a row
  // break the attempt.
  for (std::size_t i = 0; i < text.size() && !out; ++i) {
    std::size_t j = i, k = 0;
    while (k < digits->size() && j < text.size()) {
      if (text[j] == (*digits)[k]) {
        ++k;
        ++j;
      } else if (k > 0 && (text[j] == ' ' || text[j] == '-') && j + 1 < text.size() && text[j + 1] == (*digits)[k]) {
        ++j;
      } else {
        break;
      }
    }
    if (k == digits->size()) out = Span{i, j, "\u2022\u2022\u2022\u2022 " + digits->substr(digits->size() - 4)};
  }
  secret::wipe(*digits);
  return out;
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  text::for_each_char(text, [&](char32_t c, std::string_view) {
    const bool white = text::is_white_space(c);
    if (!white && !in_word) ++words;
    in_word = !white;
    return true;
  });
  return words;
}

// A whole part that is a recovery phrase (its words are nothing on their own).
std::optional<Span> phrase_span(std::string_view text) {
  if (!shield::recovery_phrase(text)) return std::nullopt;
  return Span{0, text.size(), std::to_string(word_count(text)) + " words"};
}

// The first piece between separators that the written-password check would take as a value.
std::optional<Span> piece_span(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = begin;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view piece = text.substr(begin, end - begin);
    // In "wifi: hunter22" the pieces are "wifi", an empty one and "hunter22"; the first two are
    // under 6 bytes, so the span is 6 to 14.
    if (piece.size() >= 6 && looks_secret(piece)) return Span{begin, end, sprawl::mask(piece)};
    begin = end + 1;
  }
  return std::nullopt;
}

// --- Lines ------------------------------------------------------------------------------------------

bool has_label_word(std::string_view line) {
  const std::string lower = text::ascii_lower(line);
  return std::any_of(kLabelWords.begin(), kLabelWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool has_white_space(std::string_view s) {
  bool white = false;
  text::for_each_char(s, [&](char32_t c, std::string_view) {
    white = text::is_white_space(c);
    return !white;
  });
  return white;
}

NoteFinding make(std::string_view source, std::string_view location, std::string_view kind, std::string_view label,
                 std::string preview, std::uint64_t line, std::string context) {
  return {std::string(source), std::string(location), std::string(kind), std::string(label), std::move(preview), line,
          std::move(context)};
}

// The label line, then " → " and the value's preview: the label line is cut shorter so that the
// whole stays within the context's 80 characters and always ends with the preview.
std::string next_line_context(std::string_view line, std::string_view preview) {
  const std::string tail = " \u2192 " + std::string(preview);
  std::string head = context_of(line, "", "");
  // Room is at least 1, so "room - 1" cannot wrap below zero. With a preview of 6 characters the
  // tail is 9 and the room 71; a head of 80 is cut to 70 plus the ellipsis, 80 in all.
  const std::size_t room = kContextChars - std::min(char_count(tail), kContextChars - 1);
  if (char_count(head) > room) head = std::string(text::first_chars(head, room - 1)) + "\u2026";
  return head + tail;
}

// The finding of the line at `i` (trimmed, of an accepted length), if it gives one.
std::optional<NoteFinding> line_finding(const std::vector<std::string_view>& lines, std::size_t i,
                                        std::string_view source, std::string_view location) {
  // The checks run from the most specific to the loosest and the first hit wins, so a line gives
  // at most one finding. Line numbers in findings count from 1.
  const std::string_view line = text::trim(lines[i]);
  if (auto hit = sprawl::match_secret(line)) {
    const bool key = hit->rule->id == "private_key";
    std::string preview = key ? std::string("private key") : sprawl::mask(hit->value.view());
    // The context stays empty for a private key, as for a card number or recovery phrase below:
    // the preview already says all that may be shown.
    std::string context = key ? std::string() : context_of(line, hit->value.view(), preview);
    return make(source, location, hit->rule->id, hit->rule->label, std::move(preview), i + 1, std::move(context));
  }
  if (std::optional<std::string> digits = shield::card_number(line)) {
    std::string preview = "\u2022\u2022\u2022\u2022 " + digits->substr(digits->size() - 4);
    secret::wipe(*digits);
    return make(source, location, "card_number", "Payment card number", std::move(preview), i + 1, "");
  }
  if (shield::recovery_phrase(line)) {
    return make(source, location, "recovery_phrase", "Wallet recovery phrase",
                std::to_string(word_count(line)) + " words", i + 1, "");
  }
  // The value test alone accepts many ordinary words with a digit or hyphen, so it is tried only
  // where a label word stands on the line.
  if (!has_label_word(line)) return std::nullopt;
  std::optional<std::string_view> same;
  for (std::size_t begin = 0; begin < line.size() && !same;) {
    std::size_t end = begin;
    while (end < line.size() && !is_separator(line[end])) ++end;
    const std::string_view piece = line.substr(begin, end - begin);
    if (piece.size() >= 6 && looks_secret(piece)) same = piece;
    begin = end + 1;
  }
  std::optional<std::string_view> next;
  // Covers a label on one line with its value alone on the next. White space there means a
  // sentence or several words, so the candidate is dropped.
  if (!same && i + 1 < lines.size()) {
    const std::string_view candidate = text::trim(lines[i + 1]);
    if (!candidate.empty() && !has_white_space(candidate) && looks_secret(candidate)) next = candidate;
  }
  const std::optional<std::string_view> value = same ? same : next;
  if (!value || sprawl::placeholder(*value)) return std::nullopt;
  std::string preview = sprawl::mask(*value);
  std::string context = same ? context_of(line, *value, preview) : next_line_context(line, preview);
  return make(source, location, "note_password", "Password written in a note", std::move(preview),
              same ? i + 1 : i + 2, std::move(context));
}

// The views point into the given text, which must outlive them. Empty lines are kept so that an
// index plus 1 is the line number; empty text gives one empty line, and a final line break gives
// an empty last one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Without the dot and lowered: "Note.TXT" gives "txt", while a name with no extension gives an
// empty string.
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::ascii_lower(ext);
}

// The link itself is examined, not its target, so a symbolic link is not regular. A missing or
// unreadable path answers false without throwing.
bool regular(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Calls take(entry path) for the entries of `dir` in directory order until it answers false.
template <class Take>
void each_entry(const fs::path& dir, Take take) {
  // With the error code a missing or unreadable folder simply yields no entries; without it the
  // iterator would throw and end the whole scan.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!take(it->path())) return;
  }
}

}  // namespace

// The members in declaration order: kept so by an ordered object, sorted by a value tree.
template <class Json>
Json members(const NoteFinding& f) {
  Json out = Json::object();
  out["source"] = f.source;
  out["location"] = f.location;
  out["kind"] = f.kind;
  out["label"] = f.label;
  out["preview"] = f.preview;
  out["line"] = f.line;
  out["context"] = f.context;
  return out;
}

json::Ordered NoteFinding::to_json() const { return members<json::Ordered>(*this); }
json::Value NoteFinding::to_value() const { return members<json::Value>(*this); }

json::Ordered StickyReport::to_json() const {
  json::Ordered out = json::Ordered::object();
  json::Ordered list = json::Ordered::array();
  for (const NoteFinding& f : findings) list.push_back(f.to_json());
  out["findings"] = std::move(list);
  out["appRunning"] = appRunning;
  out["sharing"] = sharing;
  out["sharingReasons"] = sharingReasons;
  out["exposed"] = exposed;
  out["sourcesChecked"] = sourcesChecked;
  return out;
}

// Builds the list of files to read without reading their text. Sources with nothing to offer are
// left out.
std::vector<Store> stores(const fs::path& home) {
  std::vector<Store> out;
  Store notes{std::string(kStickies), {}};
  each_entry(home / kStickiesFolder, [&](const fs::path& entry) {
    if (entry.extension() == ".rtfd") notes.files.push_back(entry / "TXT.rtf");
    return notes.files.size() < kMaxStickiesNotes;
  });
  // The paths were built from folder names alone, so at least one must really be a regular file
  // before the store counts. The others stay listed and fail when they are read.
  if (std::any_of(notes.files.begin(), notes.files.end(), regular)) out.push_back(std::move(notes));

  const fs::path database = home / kStickiesDatabase;
  if (regular(database)) out.push_back({std::string(kStickies), {database}});

  Store desktop{std::string(kDesktopNote), {}};
  each_entry(platform::user_dir("DESKTOP", "Desktop", home), [&](const fs::path& entry) {
    const std::string ext = extension_of(entry);
    if (ext != "md" && ext != "text" && ext != "txt" && ext != "rtf") return true;
    // Opened, not looked up by name: a link is not followed and a FIFO is not waited on.
    struct stat st {};
    const fd::Owned file = files::open_regular(entry, files::Links::Refuse, &st);
    // The size is looked at only after a successful open, since otherwise the structure still
    // holds zeros and would pass the limit.
    if (file && static_cast<std::uint64_t>(st.st_size) <= kMaxDesktopBytes) desktop.files.push_back(entry);
    return desktop.files.size() < kMaxDesktopFiles;
  });
  if (!desktop.files.empty()) out.push_back(std::move(desktop));
  return out;
}

// Takes 6 to 64 characters with at least one letter and at least one ASCII digit or symbol:
// "hunter22" passes, "12345678" and plain "kitchen" do not. Web and mail addresses fail this test
// too. Whatever fails is still offered to shield::password_like.
bool looks_secret(std::string_view value) {
  std::size_t chars = 0;
  bool alpha = false, digit_or_other = false;
  text::for_each_char(value, [&](char32_t c, std::string_view) {
    ++chars;
    const bool letter = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
    alpha = alpha || letter;
    digit_or_other = digit_or_other || (c >= '0' && c <= '9') || (!letter && !is_number(c));
    // Stops at the 65th character, which is enough to break the upper limit without walking a long
    // value.
    return chars <= 64;
  });
  const bool plain = chars >= 6 && chars <= 64 && alpha && digit_or_other &&
                     value.find("://") == std::string_view::npos && value.find('@') == std::string_view::npos;
  return plain || shield::password_like(value);
}

// Masks first and shortens last: cutting first could leave half a secret that the patterns no
// longer recognise. The known value goes in first, at every place it occurs.
std::string context_of(std::string_view line_in, std::string_view value_in, std::string_view replacement) {
  // Decoded alike, a value found in the line starts and ends on whole characters, so every part
  // left to look at stays valid UTF-8 for the patterns.
  const std::string line = text::utf8_lossy(line_in);
  const std::string value = text::utf8_lossy(value_in);
  std::vector<Part> parts;
  // Searching for an empty value would match at 0 each time without moving on, so the loop below
  // must not see one.
  if (value.empty()) {
    parts.push_back({line, false});
  } else {
    std::string_view rest = line;
    for (std::size_t at; (at = rest.find(value)) != std::string_view::npos;) {
      if (at > 0) parts.push_back({std::string(rest.substr(0, at)), false});
      parts.push_back({std::string(replacement), true});
      rest.remove_prefix(at + value.size());
    }
    if (!rest.empty()) parts.push_back({std::string(rest), false});
  }
  // Each finder sees only what earlier ones left unmasked, so the order matters. The loose piece
  // test comes last because it splits at "-", "=" and ":"; run earlier, it could break a longer
  // secret into fragments too short to be masked.
  for (std::size_t row = 0; row < sprawl::kRuleCount; ++row) {
    mask_spans(parts, [row](std::string_view t) { return rule_span(row, t); });
  }
  mask_spans(parts, card_span);
  mask_spans(parts, phrase_span);
  mask_spans(parts, piece_span);

  std::string joined;
  for (Part& p : parts) {
    joined += p.text;
    secret::wipe(p.text);
  }
  std::string out;
  bool white = false;
  // Every run of white space becomes one space, written only when another character follows.
  text::for_each_char(text::trim(joined), [&](char32_t c, std::string_view bytes) {
    if (text::is_white_space(c)) {
      white = true;
      return true;
    }
    if (white) out += ' ';
    white = false;
    out.append(bytes);
    return true;
  });
  secret::wipe(joined);
  if (char_count(out) > kContextChars) out = std::string(text::first_chars(out, kContextChars - 1)) + "\u2026";
  return out;
}

// Pulls readable text out of RTF: control words vanish, paragraph and line marks become line
// breaks, and skipped groups go whole. The breaks matter because findings are judged by line.
std::string rtf_text(std::string_view bytes) {
  const std::string s = text::utf8_lossy(bytes);
  std::string out;
  std::size_t i = 0;
  const auto word_at = [&](std::size_t at) {  // the letters of a control word starting at s[at]
    std::size_t end = at;
    while (end < s.size() && is_letter(s[end])) ++end;
    return std::string_view(s).substr(at, end - at);
  };
  while (i < s.size()) {
    const char c = s[i];
    // Braces only delimit groups; what matters of a group is whether it is skipped whole.
    if (c == '{') {
      ++i;
      // Only a control word directly after the brace decides whether the group is skipped. A "\*"
      // there marks a group that readers may ignore if they do not know it.
      if (i < s.size() && s[i] == '\\') {
        const bool starred = i + 1 < s.size() && s[i + 1] == '*';
        const std::string_view word = word_at(i + 1);
        const bool skipped = starred || (std::find(kSkippedDestinations.begin(), kSkippedDestinations.end(), word) !=
                                         kSkippedDestinations.end());
        if (skipped) {
          // Skip to the brace that closes this group, inner groups and escaped braces included.
          std::size_t inner = 1;
          // For "{\fonttbl{\f0 Arial;}}Hi" the depth goes 1, 2, 1, 0 and reading resumes at "Hi".
          // A backslash takes its next character along, so "\}" closes nothing. A group left open
          // swallows the rest of the text.
          while (i < s.size() && inner > 0) {
            if (s[i] == '\\') {
              i += 2;
              continue;
            }
            if (s[i] == '{') ++inner;
            if (s[i] == '}') --inner;
            ++i;
          }
        }
      }
      continue;
    }
    if (c == '}') {
      ++i;
      continue;
    }
    // Ordinary characters are copied, and so is a lone backslash at the very end, where there is
    // no next character to read.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    const char n = s[i + 1];
    if (n == '\\' || n == '{' || n == '}') {
      out += n;
      i += 2;
    } else if (n == '\'' && i + 3 < s.size() && hex_value(s[i + 2]) >= 0 && hex_value(s[i + 3]) >= 0) {
      text::append(out, static_cast<char32_t>(hex_value(s[i + 2]) * 16 + hex_value(s[i + 3])));
      i += 4;
    } else if (n == '\n' || n == '\r') {
      // A line break escaped the way common writers end a line: the break itself is kept below.
      ++i;
    } else if (is_letter(n)) {
      // Takes the word, an optional signed number and one space that ends it, so "\li-720 Hi"
      // leaves "Hi". A second space would be text and is kept.
      const std::string_view word = word_at(i + 1);
      i += 1 + word.size();
      if (i + 1 < s.size() && s[i] == '-' && is_digit(s[i + 1])) ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i < s.size() && s[i] == ' ') ++i;
      if (word == "par" || word == "line") out += '\n';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// For files of unknown format: keeps stretches of readable text and drops what lies between. Line
// breaks inside a stretch are kept, while a tab ends it like other control characters.
std::string printable_runs(std::string_view bytes) {
  std::string out, run;
  const auto keep = [&](bool last) {
    // Shorter runs are mostly chance bytes. The added line break keeps neighbours apart: "ab", a
    // zero byte, "wifi" and a zero byte give "wifi" and a break, with "ab" dropped.
    if (char_count(text::trim(run)) >= 4) {
      out += run;
      if (!last) out += '\n';
    }
    secret::wipe(run);
    run.clear();
  };
  text::for_each_char(bytes, [&](char32_t c, std::string_view b) {
    const bool ends = (c < 0x20 && c != '\r' && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == text::kReplacement;
    if (ends) {
      keep(false);
    } else {
      run.append(b);
    }
    return true;
  });
  keep(true);
  return out;
}

std::string note_text(std::string_view bytes, std::string_view extension) {
  const std::string ext = text::ascii_lower(extension);
  if (ext == "rtf") return rtf_text(bytes);
  if (ext == "txt" || ext == "md" || ext == "text") return text::utf8_lossy(bytes);
  return printable_runs(bytes);
}

std::vector<NoteFinding> text_findings(std::string_view text, std::string_view source, std::string_view location) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<NoteFinding> out;
  for (std::size_t i = 0; i < lines.size() && out.size() < kMaxFindings; ++i) {
    const std::string_view line = text::trim(lines[i]);
    // Blank and overlong lines are passed over before any pattern runs, but still count towards
    // line numbers.
    if (line.empty() || line.size() > kMaxLineBytes) continue;
    if (auto f = line_finding(lines, i, source, location)) out.push_back(std::move(*f));
  }
  return out;
}

bool note_program(std::string_view name) {
  return std::find(kNotePrograms.begin(), kNotePrograms.end(), presentation::process_key(name)) != kNotePrograms.end();
}

// The sharing and program answers are filled in before the home folder is looked at, so they hold
// even when no file can be searched.
StickyReport scan(const std::optional<std::string>& home, const std::vector<std::string>& processes) {
  StickyReport report;
  presentation::Presentation screen = presentation::detect(processes);
  report.sharing = screen.sharing;
  report.sharingReasons = std::move(screen.reasons);
  report.appRunning = std::any_of(processes.begin(), processes.end(), note_program);
  // A relative path would be resolved against the current directory and search the wrong place.
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return report;

  for (const Store& store : stores(*home)) {
    for (const fs::path& file : store.files) {
      // Counts files tried, so one that then fails to be read is included.
      ++report.sourcesChecked;
      secret::String bytes;
      // Links are refused and the size is limited again here, because the file may have changed
      // since it was listed.
      if (files::read_file(file, bytes, files::Links::Refuse, kMaxFileBytes) != files::Status::Read) continue;
      std::string body = note_text(bytes.view(), extension_of(file));
      // A desktop file is named by its file name, decoded because names may hold invalid UTF-8.
      // Other notes share their store's name.
      const std::string location =
          store.source == kDesktopNote ? text::utf8_lossy(file.filename().string()) : store.source;
      for (NoteFinding& f : text_findings(body, store.source, location)) {
        // Since notes of one store share a location, the same line at the same number in two of
        // them is listed once.
        if (std::find(report.findings.begin(), report.findings.end(), f) == report.findings.end()) {
          report.findings.push_back(std::move(f));
        }
      }
      secret::wipe(body);
      // Checked once a file is done. Findings exist by then, so sharing alone decides the
      // exposure.
      if (report.findings.size() >= kMaxFindings) {
        report.exposed = report.sharing;
        return report;
      }
    }
  }
  report.exposed = report.sharing && !report.findings.empty();
  return report;
}

// With HOME unset the report still tells about sharing and running note programs, with no files
// checked.
StickyReport scan() {
  const char* home = std::getenv("HOME");
  return scan(home != nullptr ? std::optional<std::string>(home) : std::nullopt, presentation::running());
}

}  // namespace corvane::sticky
