// The notes scan: secrets the user wrote into notes (the sticky-notes stores and note-like text
// files on the Desktop), each reported with where it lies and a masked preview, beside whether a
// note program is running and whether the screen is shared. The environment watcher runs it when
// sharing starts; the sticky_scan command on demand. It keeps nothing, writes nothing, reads only
// under the user's home folder and never fails: what cannot be read only makes the report smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::sticky {

inline constexpr std::string_view kStickies = "Stickies";
inline constexpr std::string_view kDesktopNote = "Desktop note";

inline constexpr std::size_t kMaxStickiesNotes = 500;
inline constexpr std::size_t kMaxDesktopFiles = 200;
// Desktop files larger than this are not notes and are not listed.
inline constexpr std::uint64_t kMaxDesktopBytes = 524'288;
// No note file larger than this is read (the older database can be large).
inline constexpr std::size_t kMaxFileBytes = 8'388'608;
inline constexpr std::size_t kMaxLineBytes = 2'048;
// A file stops giving findings at this many, and no further file is read once the report has them.
inline constexpr std::size_t kMaxFindings = 30;
inline constexpr std::size_t kContextChars = 80;

// One secret found in a note.
struct NoteFinding {
  std::string source;    // kStickies or kDesktopNote
  std::string location;  // a Desktop note's file name; "Stickies" for the sticky-notes stores
  std::string kind;      // a secret rule's id, "card_number", "recovery_phrase" or "note_password"
  std::string label;
  std::string preview;   // the value masked
  std::uint64_t line = 0;  // 1-based, in the text taken from the file
  std::string context;   // the line with every secret on it masked, at most 80 characters; may be empty

  // {"source","location","kind","label","preview","line","context"}.
  json::Ordered to_json() const;
  // The same members as a value tree (keys sorted), for page events.
  json::Value to_value() const;
  bool operator==(const NoteFinding&) const = default;
};

struct StickyReport {
  std::vector<NoteFinding> findings;  // in the order found
  bool appRunning = false;            // a note program runs
  bool sharing = false;
  std::vector<std::string> sharingReasons;
  bool exposed = false;               // sharing and at least one finding
  std::uint64_t sourcesChecked = 0;   // note files visited, read or not

  // {"findings","appRunning","sharing","sharingReasons","exposed","sourcesChecked"}.
  json::Ordered to_json() const;
};

// One note store and its files, in scanning order.
struct Store {
  std::string source;
  std::vector<std::filesystem::path> files;
};

// The note stores under `home` that have at least one regular file: the sticky-notes program's
// notes ("TXT.rtf" in each of the first 500 "*.rtfd" entries of its folder), its older database
// file, and the Desktop (the folder user-dirs.dirs names now, else `home`/Desktop): its first 200
// entries whose extension is md, text, txt or rtf in any letter case and that open, without
// following a link, as a regular file of at most 524,288 bytes.
std::vector<Store> stores(const std::filesystem::path& home);

// A candidate value: 6 to 64 characters with a letter and a digit or a character that is neither a
// letter nor a number, holding neither "://" nor "@"; failing that, shield::password_like.
bool looks_secret(std::string_view value);

// `line` with every occurrence of `value` (when not empty) replaced by `replacement`, and every
// other secret on it masked too (what the secret rules, the card and recovery-phrase checks or the
// written-password check would take), since the text is shown while the screen may be seen; then
// white space runs as single spaces, trimmed, and cut to 79 characters and "…" when longer than 80.
std::string context_of(std::string_view line, std::string_view value, std::string_view replacement);

// The text of an RTF document: destinations that hold no text (font, colour, style and list
// tables, document information, pictures, "\*" groups) are skipped whole; "\par" and "\line" end a
// line; "\'hh" gives the character U+00hh; "\\", "\{", "\}" give the character; other control
// words give nothing; a "\" before a line break is dropped; everything else is kept.
std::string rtf_text(std::string_view bytes);

// The runs of text in a binary file: split at control characters (line ends excepted), C1 controls
// and U+FFFD; each run of at least 4 characters once trimmed, followed by a line end but the last.
std::string printable_runs(std::string_view bytes);

// A note file's text by its extension (ASCII case ignored, without the dot): "rtf" as RTF, "txt",
// "md" and "text" as UTF-8 (invalid bytes as U+FFFD), anything else as printable runs.
std::string note_text(std::string_view bytes, std::string_view extension);

// The findings of one note's text, at most 30: each line (trimmed, 1 to 2,048 bytes) gives the
// first of a secret rule match, a payment card number, a recovery phrase, or a password written
// beside a label word on the line or alone on the next line.
std::vector<NoteFinding> text_findings(std::string_view text, std::string_view source, std::string_view location);

// Whether a process name (ASCII case ignored, every trailing ".exe" removed) is a note program.
bool note_program(std::string_view name);

// The scan over `home` (none, empty or relative: no findings and nothing visited) with the screen
// state taken from `processes`.
StickyReport scan(const std::optional<std::string>& home, const std::vector<std::string>& processes);

// The scan of $HOME with the running processes.
StickyReport scan();

}  // namespace corvane::sticky
