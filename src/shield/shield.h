// What the shield recognises in a copied text or a link, and the two records it reports with.
//
// classify() turns one text into at most one Finding (a secret, a sign-in token, a recovery phrase,
// a wallet address, a card or bank account number, a Social Security number, a password-like text);
// check_link() judges a link from its text alone, without fetching anything. Both are pure: no I/O,
// no state but the patterns, each compiled once on first use. Any thread may call them at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::shield {

// --- Records --------------------------------------------------------------------------------------

// What the link check concluded about one link.
struct LinkReport {
  std::string_view verdict;  // "dangerous", "suspicious" or "ok": one of the program's own words
  std::string host;          // ASCII lower case, IPv6 in brackets; empty for links that run code
  std::string domain;        // registrable(host); empty for links that run code
  std::vector<std::string> reasons;  // dangerous ones first, each once; empty for "ok"

  bool operator==(const LinkReport&) const = default;
};

// One thing the shield noticed.
struct Finding {
  std::string_view category;  // "secret", "crypto", "payment", "identity", "link", ...: constant words only
  std::string kind;
  std::string label;
  std::string_view severity;  // "critical", "high", "medium" or "low": constant words only
  std::string preview;        // masked: never the whole value
  std::string digest;         // digest() of the copied text; empty when no copied text is concerned
  std::optional<LinkReport> link;

  bool operator==(const Finding&) const = default;
};

// The direct writers (command replies): members in declaration order; a finding's "link" comes
// last and is left out when absent, never written as null.
json::Ordered to_json(const LinkReport& report);
json::Ordered to_json(const Finding& finding);
// The same records as value trees (page-event details), their members sorted by key.
json::Value to_value(const LinkReport& report);
json::Value to_value(const Finding& finding);

// --- Patterns -------------------------------------------------------------------------------------

// The classification's own patterns (sign-in token, the four addresses, card candidates, Social
// Security number), in that order; the secret rules bring theirs.
std::span<const std::string_view> patterns();

// --- Classification -------------------------------------------------------------------------------

// Texts longer than this (as received) are not classified.
inline constexpr std::size_t kMaxClassifiedBytes = 8192;

// At most one Finding for a copied text; none when nothing sensitive was recognised, when the text
// is longer than kMaxClassifiedBytes or is only white space. Never carries a link report. Bytes
// that are not UTF-8 are read as U+FFFD; the digest covers the text exactly as given.
std::optional<Finding> classify(std::string_view text);

// The first 8 bytes of the text's SHA-256 as 16 lowercase hexadecimal digits.
std::string digest(std::string_view text);

// The digits of the first payment card number anywhere in `text` (issuer prefix, 13 to 19 digits,
// Luhn check, not all one digit).
std::optional<std::string> card_number(std::string_view text);
// The whole text as one valid IBAN in normalised form (no white space, capitals), if it is one.
std::optional<std::string> iban(std::string_view text);
// The trimmed text is one plausible US Social Security number (ASCII digits only).
bool ssn(std::string_view text);
// 12, 15, 18, 21 or 24 words of 3 to 8 small ASCII letters, none of them a common English word.
bool recovery_phrase(std::string_view text);
// The trimmed text looks like a password: 10 to 64 characters, no white space, not a path, link or
// e-mail address, with a small letter, a capital, a digit and a symbol.
bool password_like(std::string_view text);

// --- Link check -----------------------------------------------------------------------------------

// Links longer than this (trimmed) are not judged.
inline constexpr std::size_t kMaxLinkBytes = 4096;

// The report on one link; none when the text is not a link that can be judged (white space inside,
// another scheme, a bare site name without "www.", a URL that does not parse).
std::optional<LinkReport> check_link(std::string_view text);

// The token is the brand word, or the brand word and a service word run together either way.
bool names_brand(std::string_view token, std::string_view word);
// The registrable domain of a host: trailing dots dropped; its last three labels when it has more
// than two and ends in a two-letter label after com/org/net/gov/edu/co/ac, else its last two.
std::string registrable(std::string_view host);
// Look-alike characters undone: "rn" -> "m" and "vv" -> "w", then ! 1 | -> l, $ 5 -> s, 0 -> o,
// 3 -> e, 4 @ -> a, 7 -> t.
std::string deconfuse(std::string_view token);

// A well-known brand and its official registrable domains.
struct Brand {
  std::string_view word;
  std::span<const std::string_view> official;
};
// The brand table, in the order the check walks it.
std::span<const Brand> brands();
// Public link shorteners, each compared with the whole host.
std::span<const std::string_view> shorteners();

// --- Clipboard hijacking --------------------------------------------------------------------------

// Notices a copied wallet address or bank account number replaced within seconds by a different one
// of the same kind: malware that watches the clipboard swaps payment details that way, faster than
// any person copies twice. Remembers only the last copy of a tracked kind.
class HijackTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{2500};

  // Wallet-address kinds (they end with "_address") and "iban".
  static bool tracked(std::string_view kind);

  // Takes one copied text: its finding's kind (none without a finding), digest and the time it
  // was seen. True when a tracked kind replaces a different text of the same kind seen at most
  // kWindow before. A copy of a tracked kind becomes the entry; any other copy forgets it.
  bool observe(std::optional<std::string_view> kind, std::string_view digest, Clock::time_point now);

 private:
  struct Entry {
    std::string kind;
    std::string digest;
    Clock::time_point seen;
  };
  std::optional<Entry> entry_;
};

}  // namespace corvane::shield
