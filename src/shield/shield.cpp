/*
 * Recognises secrets, payment data, wallet addresses and risky links in a text, and notices when
 * one copied address replaces another. classify runs its tests in a fixed order and turns the
 * first hit into a Finding with a short or masked preview. check_link works apart from it: it
 * parses the link, gathers dangerous and suspicious reasons and derives the verdict from which of
 * the two lists has entries. Compiled patterns are shared by all threads and built on first use,
 * while the match buffer belongs to one thread. HijackTracker remembers the last tracked text, so
 * it has to be fed in the order of copying.
 */
#include "shield/shield.h"

// Has to stand before the include: pcre2.h maps its generic names to the 8-bit functions by this
// value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>

#include "base/regex.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"
#include "host/origins.h"
#include "scan/rules.h"
#include "shield/clipboard.h"

namespace corvane::shield {

namespace {

using namespace std::string_view_literals;

// --- Patterns -------------------------------------------------------------------------------------

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// Lets unique_ptr release the match block through the library's own function when its thread ends.
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// The patterns of the classification, quoted from its table; the Social Security number is written
// with [0-9], since under UCP \d also takes the digits of other scripts.
constexpr std::string_view kJwt = R"(\b(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{16,})\b)";
// The address patterns are anchored at both ends, so an address inside a sentence does not count;
// classify gives them the trimmed text.
constexpr std::string_view kEthereum = R"(^0x[a-fA-F0-9]{40}$)";
constexpr std::string_view kBitcoin = R"(^(?:bc1[ac-hj-np-z02-9]{25,59}|[13][a-km-zA-HJ-NP-Z1-9]{25,34})$)";
// Such an address has 34 characters, all of which the Solana pattern below accepts too, so this
// one has to be tried first.
constexpr std::string_view kTron = R"(^T[1-9A-HJ-NP-Za-km-z]{33}$)";
constexpr std::string_view kSolana = R"(^[1-9A-HJ-NP-Za-km-z]{32,44}$)";
// Twelve to eighteen digits, each with an optional space or hyphen behind it, plus a last digit
// make 13 to 19 digits. The outer groups demand a non-digit or an end of the text on both sides,
// so a piece of a longer unbroken run of digits does not match.
constexpr std::string_view kCard = R"((?:^|[^0-9])((?:[0-9][ -]?){12,18}[0-9])(?:$|[^0-9]))";
constexpr std::string_view kSsn = R"(^([0-9]{3})-([0-9]{2})-([0-9]{4})$)";

// This list is only what patterns() hands out; a search goes through a slot and its own constant,
// so a new pattern needs an entry here and a slot.
constexpr std::string_view kPatterns[] = {kJwt, kEthereum, kBitcoin, kTron, kSolana, kCard, kSsn};

// One slot belongs to one pattern. It keeps the first pattern compiled into it, so a call that
// paired it with another would still search for the first.
RegexSlot jwt_slot, ethereum_slot, bitcoin_slot, tron_slot, solana_slot, card_slot, ssn_slot;

// This is a search, not an end-to-end match: it covers the whole subject only because the patterns
// passed here carry ^ and $.
bool whole(RegexSlot& slot, std::string_view pattern, std::string_view subject) {
  return regex(slot, pattern).search(subject).has_value();
}

// A text as the patterns need it: the text itself when it is valid UTF-8, else a wiping copy with
// U+FFFD in place of each ill-formed sequence.
class Utf8 {
 public:
  // The view points at the caller's text or into copy_. The caller's text therefore has to outlive
  // this object, and match offsets apply to view(), not to the bytes received.
  explicit Utf8(std::string_view text) : view_(text) {
    if (!text::valid(text)) {
      std::string decoded = text::utf8_lossy(text);
      copy_.assign(decoded.data(), decoded.size());
      // The decoded string is an ordinary one and may hold a secret, so it is wiped as soon as the
      // wiping copy exists.
      secret::wipe(decoded);
      view_ = copy_.view();
    }
  }
  // A copied view_ would still point into the other object's copy_.
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;
  std::string_view view() const { return view_; }

 private:
  secret::String copy_;
  std::string_view view_;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// text::trim, decoding only when an end holds more than plain ASCII: trimming is otherwise the
// one step that walks a whole 8 KiB text character by character.
std::string_view trimmed_text(std::string_view s) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  // With ASCII space gone, a printable ASCII character at both ends leaves nothing to trim. A
  // control or non-ASCII character at an end, such as a no-break space, needs the full trim.
  const auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  return text::trim(s);
}

bool has_white_space(std::string_view s) {
  bool found = false;
  text::for_each_char(s, [&](char32_t c, std::string_view) { return !(found = text::is_white_space(c)); });
  return found;
}

// --- Classification -------------------------------------------------------------------------------

// Words common in prose that a recovery phrase's word list leaves out.
constexpr std::array<std::string_view, 34> kStopWords = {
    "the", "a",  "an", "and", "to", "of",  "is",  "in",   "it",  "for",  "on",  "that",
    "this", "with", "you", "are", "be", "was", "i",   "we",   "my",  "at",   "or",  "as",
    "but", "not", "have", "has", "will", "can", "do", "if", "so", "me"};

// The Luhn checksum: from the right, every second digit is doubled and 9 is taken off a result
// above 9. For 59 that gives 9 + (10 - 9) = 10, which passes; 58 gives 9 and fails. The input must
// be digits only. An empty one would pass with sum 0, which the length test in card_digits_pass
// rules out.
bool luhn(std::string_view digits) {
  unsigned sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Some prefixes count only at one length: 34 and 37 at 15 digits, 51 to 55 and 2221 to 2720 at 16.
// Those in the first test count at every length that reaches this function. A 16-digit number
// beginning with 2720 gives two = 27 and four = 2720, the last value accepted.
bool issuer_prefix(std::string_view d) {
  const auto starts = [&](std::string_view p) { return d.starts_with(p); };
  if (starts("4") || starts("6011") || starts("65") || starts("35")) return true;
  if (d.size() == 15 && (starts("34") || starts("37"))) return true;
  if (d.size() == 16) {
    const int two = (d[0] - '0') * 10 + (d[1] - '0');
    const int four = two * 100 + (d[2] - '0') * 10 + (d[3] - '0');
    if ((two >= 51 && two <= 55) || (four >= 2221 && four <= 2720)) return true;
  }
  return false;
}

bool card_digits_pass(std::string_view d) {
  if (d.size() < 13 || d.size() > 19 || !issuer_prefix(d) || !luhn(d)) return false;
  // Refuses a single repeated digit. Seventeen 4s have an accepted prefix and a Luhn sum of 9 * 4
  // + 8 * 8 = 100, so they would pass without this test.
  return d.find_first_not_of(d[0]) != std::string_view::npos;
}

// Goes through the candidates in turn, so a long number that fails the checks does not end the
// search. The text must be valid UTF-8. The result is an ordinary string with the full number in
// it, which the caller has to wipe.
std::optional<std::string> card_number_utf8(std::string_view text) {
  const Regex& pattern = regex(card_slot, kCard);
  std::size_t start = 0;
  while (auto m = pattern.search(text, start)) {
    secret::String digits;
    for (std::size_t i = m->group_begin; i < m->group_end; ++i) {
      if (is_ascii_digit(text[i])) digits += text[i];
    }
    if (card_digits_pass(digits.view())) return std::string(digits.view());
    // The match took the non-digit after the candidate with it; a match is never empty.
    start = m->end;
  }
  return std::nullopt;
}

// On the trimmed text.
bool ssn_trimmed(std::string_view t) {
  if (!whole(ssn_slot, kSsn, t)) return false;
  // The pattern has fixed the layout 3-2-4 with hyphens, which makes the offsets 0, 4 and 7 valid.
  const std::string_view area = t.substr(0, 3), group = t.substr(4, 2), serial = t.substr(7, 4);
  // These areas, group 00 and serial 0000 are not issued, so 666-12-3456 has the right shape and
  // is still refused.
  return area != "000" && area != "666" && area[0] != '9' && group != "00" && serial != "0000";
}

// The number of words when the text is a recovery phrase, else 0.
std::size_t phrase_words(std::string_view text) {
  std::size_t count = 0;
  bool ok = true;
  std::size_t word_begin = 0;
  bool in_word = false;
  // One unfit word clears `ok`, which ends the loop and makes the result 0 whatever the count was.
  // Sizes are in bytes, which equals letters here because a word with anything but a to z is
  // refused.
  const auto end_word = [&](std::size_t end) {
    const std::string_view w = text.substr(word_begin, end - word_begin);
    ++count;
    if (w.size() < 3 || w.size() > 8 || !std::all_of(w.begin(), w.end(), is_ascii_lower) ||
        std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) {
      ok = false;
    }
  };
  for (std::size_t i = 0; i < text.size() && ok;) {
    const text::Char c = text::decode(text, i);
    if (text::is_white_space(c.value)) {
      if (in_word) end_word(i);
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_begin = i;
    }
    i += c.size;
  }
  // A text without white space at its end has not closed its last word yet.
  if (ok && in_word) end_word(text.size());
  if (!ok) return 0;
  // The lengths a BIP-39 phrase can have, multiples of three from 12 to 24. The words are judged
  // by shape and the stop list only, not looked up in the standard's word list.
  return count == 12 || count == 15 || count == 18 || count == 21 || count == 24 ? count : 0;
}

// The part after the last "@" holds a "." and does not end with one: an e-mail address.
bool email_shaped(std::string_view t) {
  const std::size_t at = t.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view domain = t.substr(at + 1);
  return contains(domain, ".") && !domain.ends_with('.');
}

bool is_symbol(char32_t c) {
  // These three are common in file names and identifiers, so Build_2024.final has no symbol and is
  // not taken for a password.
  if (c == '-' || c == '.' || c == '_') return false;
  // Letters of every script are excluded here, and digits and number characters such as a
  // superscript two below; what remains counts as a symbol.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER;
}

// On the trimmed text.
bool password_like_trimmed(std::string_view t) {
  std::size_t chars = 0;
  bool white = false, lower = false, upper = false, digit = false, symbol = false;
  // Length is counted in characters, not bytes. The walk stops at the 65th, which is already
  // enough for the length test to refuse the text.
  text::for_each_char(t, [&](char32_t c, std::string_view) {
    ++chars;
    white = white || text::is_white_space(c);
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    symbol = symbol || is_symbol(c);
    return chars <= 64;
  });
  if (chars < 10 || chars > 64 || white) return false;
  // Links and file paths can mix all four kinds of character too, so they are ruled out before the
  // mix is judged.
  if (contains(t, "://") || t.starts_with("www.") || contains(t, "\\") || t.starts_with('/') || t.starts_with('~')) {
    return false;
  }
  if (email_shaped(t)) return false;
  return lower && upper && digit && symbol;
}

std::optional<std::string> iban_utf8(std::string_view text) {
  // Most texts are far longer than any IBAN: count before copying.
  std::size_t kept = 0;
  text::for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (!text::is_white_space(c)) kept += bytes.size();
    return kept <= 34;
  });
  if (kept > 34) return std::nullopt;
  std::string n = text::strip_whitespace(text);
  for (char& c : n) {
    if (is_ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  const auto alnum = [](char c) { return is_ascii_upper(c) || is_ascii_digit(c); };
  // The length test comes first, so the fixed indexes behind it are valid.
  const bool shaped = n.size() >= 15 && n.size() <= 34 && is_ascii_upper(n[0]) && is_ascii_upper(n[1]) &&
                      is_ascii_digit(n[2]) && is_ascii_digit(n[3]) && std::all_of(n.begin(), n.end(), alnum);
  if (!shaped) {
    secret::wipe(n);
    return std::nullopt;
  }
  unsigned remainder = 0;
  // Works out the remainder digit by digit, since a number made from up to 34 characters fits no
  // built-in integer. A letter stands for two digits: G is 16 and is fed as 1, then 6. The
  // remainder stays below 97, so the multiplication cannot overflow.
  const auto feed = [&](char c) {
    const unsigned value = is_ascii_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
    if (value >= 10) remainder = (remainder * 10 + value / 10) % 97;
    remainder = (remainder * 10 + value % 10) % 97;
  };
  // The check is defined on the text with its first four characters moved to the end. Feeding from
  // position 4 and then positions 0 to 3 gives the same number without moving anything; a valid
  // IBAN leaves the remainder 1.
  for (std::size_t i = 4; i < n.size(); ++i) feed(n[i]);
  for (std::size_t i = 0; i < 4; ++i) feed(n[i]);
  if (remainder != 1) {
    secret::wipe(n);
    return std::nullopt;
  }
  // The full number leaves here unwiped, in upper case and without white space; wiping it is up to
  // the caller, as classify does.
  return n;
}

Finding finding(std::string_view category, std::string kind, std::string label, std::string_view severity,
                std::string preview, const std::string& digest_text) {
  return Finding{category, std::move(kind), std::move(label), severity, std::move(preview), digest_text, std::nullopt};
}

// Cuts by bytes, which cannot split a character because the address patterns admit ASCII only. The
// min keeps the subtraction from wrapping on a text shorter than four.
std::string address_preview(std::string_view t) {
  return std::string(t.substr(0, 6)) + "\u2026" + std::string(t.substr(t.size() - std::min<std::size_t>(4, t.size())));
}

// The Solana pattern alone would also accept a long string in one letter case, such as a
// lower-case hexadecimal hash without a 0. Requiring a digit and both letter cases sorts those
// out.
bool solana_mixed(std::string_view t) {
  return std::any_of(t.begin(), t.end(), is_ascii_digit) && std::any_of(t.begin(), t.end(), is_ascii_upper) &&
         std::any_of(t.begin(), t.end(), is_ascii_lower);
}

// --- Link check -----------------------------------------------------------------------------------

constexpr std::string_view kPaypal[] = {"paypal.com", "paypal.me"};
// on_domain covers sub-domains, so these lists need only the base domains. A domain may stand
// under more than one brand, as live.com does under microsoft and outlook.
constexpr std::string_view kApple[] = {"apple.com", "apple.co"};
constexpr std::string_view kIcloud[] = {"icloud.com", "icloud.com.cn"};
constexpr std::string_view kMicrosoft[] = {"microsoft.com", "microsoftonline.com", "live.com",
                                           "office.com",    "azure.com",           "windows.net"};
constexpr std::string_view kOffice365[] = {"office365.com", "office.com"};
constexpr std::string_view kOutlook[] = {"outlook.com", "live.com", "office.com", "office365.com"};
constexpr std::string_view kGoogle[] = {"google.com", "google.co.uk", "google.co.in",
                                        "google.de",  "google.fr",    "google.com.au"};
constexpr std::string_view kGmail[] = {"gmail.com", "google.com"};
constexpr std::string_view kAmazon[] = {"amazon.com", "amazon.co.uk", "amazon.de", "amazon.fr", "amazon.it",
                                        "amazon.es",  "amazon.ca",    "amazon.co.jp", "amazon.in"};
constexpr std::string_view kNetflix[] = {"netflix.com"};
constexpr std::string_view kFacebook[] = {"facebook.com", "facebook.net", "fb.com"};
constexpr std::string_view kInstagram[] = {"instagram.com"};
constexpr std::string_view kWhatsapp[] = {"whatsapp.com", "whatsapp.net", "wa.me"};
constexpr std::string_view kLinkedin[] = {"linkedin.com", "lnkd.in"};
constexpr std::string_view kGithub[] = {"github.com", "github.io", "githubusercontent.com"};
constexpr std::string_view kDropbox[] = {"dropbox.com"};
constexpr std::string_view kDocusign[] = {"docusign.com", "docusign.net"};
constexpr std::string_view kCoinbase[] = {"coinbase.com"};
constexpr std::string_view kBinance[] = {"binance.com"};
constexpr std::string_view kMetamask[] = {"metamask.io"};
constexpr std::string_view kChase[] = {"chase.com"};
constexpr std::string_view kWellsfargo[] = {"wellsfargo.com"};
constexpr std::string_view kBankofamerica[] = {"bankofamerica.com"};
constexpr std::string_view kHsbc[] = {"hsbc.com", "hsbc.co.uk"};
constexpr std::string_view kSbi[] = {"sbi.co.in", "onlinesbi.sbi", "onlinesbi.com"};
constexpr std::string_view kHdfc[] = {"hdfcbank.com", "hdfc.com"};
constexpr std::string_view kIcici[] = {"icicibank.com"};
constexpr std::string_view kDhl[] = {"dhl.com"};
constexpr std::string_view kFedex[] = {"fedex.com"};
constexpr std::string_view kUsps[] = {"usps.com"};
constexpr std::string_view kSteam[] = {"steampowered.com", "steamcommunity.com"};
constexpr std::string_view kCorvane[] = {origins::kProductDomain};
constexpr std::string_view kOkta[] = {"okta.com", "oktapreview.com"};
constexpr std::string_view kSlack[] = {"slack.com"};
constexpr std::string_view kZoom[] = {"zoom.us", "zoom.com"};

// brand_reason stops at the first row that hits, so the order decides which brand is named when a
// host contains two. The words have to be lower case, like the host they are compared with.
constexpr Brand kBrands[] = {
    {"paypal", kPaypal},       {"apple", kApple},
    {"icloud", kIcloud},       {"microsoft", kMicrosoft},
    {"office365", kOffice365}, {"outlook", kOutlook},
    {"google", kGoogle},       {"gmail", kGmail},
    {"amazon", kAmazon},       {"netflix", kNetflix},
    {"facebook", kFacebook},   {"instagram", kInstagram},
    {"whatsapp", kWhatsapp},   {"linkedin", kLinkedin},
    {"github", kGithub},       {"dropbox", kDropbox},
    {"docusign", kDocusign},   {"coinbase", kCoinbase},
    {"binance", kBinance},     {"metamask", kMetamask},
    {"chase", kChase},         {"wellsfargo", kWellsfargo},
    {"bankofamerica", kBankofamerica}, {"hsbc", kHsbc},
    {"sbi", kSbi},             {"hdfc", kHdfc},
    {"icici", kIcici},         {"dhl", kDhl},
    {"fedex", kFedex},         {"usps", kUsps},
    {"steam", kSteam},         {"corvane", kCorvane},
    {"okta", kOkta},           {"slack", kSlack},
    {"zoom", kZoom},
};

constexpr std::string_view kShorteners[] = {"bit.ly",  "tinyurl.com", "t.co",       "goo.gl",  "ow.ly",
                                            "is.gd",   "buff.ly",     "rebrand.ly", "cutt.ly", "shorturl.at",
                                            "tiny.cc", "rb.gy",       "bit.do"};

// Joined directly to a brand, before or after it, one of these still counts as naming the brand:
// mypaypal, paypallogin.
constexpr std::string_view kServiceWords[] = {
    "login", "signin", "secure", "security", "verify", "verification", "account", "accounts", "support", "online",
    "update", "auth", "my", "help", "service", "services", "app", "id", "web", "team", "alert", "alerts", "center",
    "wallet", "pay", "billing", "unlock", "recovery", "official"};

// Searched as plain substrings of host and path, so a short word reaches far: "auth" is also found
// in "author".
constexpr std::string_view kSignInWords[] = {"login", "signin", "sign-in", "verify", "account", "password",
                                             "secure", "update", "wallet", "unlock", "billing", "auth"};

constexpr std::string_view kRiskyEndings[] = {"gq",  "tk",   "ml",   "cf",   "ga",   "su",    "zip",    "mov",     "xyz",
                                              "top", "cam",  "kim",  "men",  "icu",  "sbs",   "work",   "rest",    "loan",
                                              "date", "cyou", "buzz", "click", "review", "country", "support", "monster"};

constexpr std::string_view kRunsCode = "Runs code instead of opening a page";

std::vector<std::string_view> split(std::string_view s, std::string_view separators, bool keep_empty) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      if (keep_empty || i > begin) parts.push_back(s.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return parts;
}

// The character before the ending has to be a dot, so notpaypal.com is not on paypal.com. The size
// comparison keeps that index in range.
bool on_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string_view without_trailing_dots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

// The one brand reason of a host, if any: the first row and the first token that hit.
std::optional<std::string> brand_reason(std::string_view host) {
  // An official site written with the root's trailing dot is still that site.
  const std::string_view bare = without_trailing_dots(host);
  const std::vector<std::string_view> tokens = split(host, ".-_", false);
  for (const Brand& brand : kBrands) {
    // A word as short as dhl or sbi would turn up in too many unrelated names, so those rows give
    // no reason here.
    if (brand.word.size() < 4) continue;
    // An official host is let off for this row only; later rows still examine it. Without this,
    // login.microsoftonline.com would be reported, because "microsoftonline" is "microsoft" plus
    // the service word "online".
    if (std::any_of(brand.official.begin(), brand.official.end(),
                    [&](std::string_view d) { return on_domain(bare, d); })) {
      continue;
    }
    const std::string word(brand.word);
    for (std::string_view token : tokens) {
      if (names_brand(token, brand.word)) return "Mentions " + word + " but is not an official " + word + " site";
      // The token is tried as written first, so paypal is a mention and paypa1 an imitation. An
      // unchanged token needs no second try.
      const std::string plain = deconfuse(token);
      if (plain != token && names_brand(plain, brand.word)) return "Imitates " + word + " with look-alike characters";
    }
  }
  return std::nullopt;
}

}  // namespace

// --- Records --------------------------------------------------------------------------------------

json::Ordered to_json(const LinkReport& report) {
  json::Ordered out = json::Ordered::object();
  out["verdict"] = report.verdict;
  out["host"] = report.host;
  out["domain"] = report.domain;
  out["reasons"] = report.reasons;  // [] when empty
  return out;
}

json::Ordered to_json(const Finding& finding) {
  json::Ordered out = json::Ordered::object();
  out["category"] = finding.category;
  out["kind"] = finding.kind;
  out["label"] = finding.label;
  out["severity"] = finding.severity;
  out["preview"] = finding.preview;
  out["digest"] = finding.digest;
  // The key is left out, not set to null, when the finding carries no link report.
  if (finding.link) out["link"] = to_json(*finding.link);
  return out;
}

// Holds the same fields as to_json in the other JSON type, so a new field has to be added to both;
// the same goes for the two Finding versions.
json::Value to_value(const LinkReport& report) {
  return json::Value{{"domain", report.domain},
                     {"host", report.host},
                     {"reasons", json::Value(report.reasons)},
                     {"verdict", report.verdict}};
}

json::Value to_value(const Finding& finding) {
  json::Value out{{"category", finding.category}, {"digest", finding.digest},     {"kind", finding.kind},
                  {"label", finding.label},       {"preview", finding.preview}, {"severity", finding.severity}};
  if (finding.link) out["link"] = to_value(*finding.link);
  return out;
}

// --- Patterns -------------------------------------------------------------------------------------

Regex::Regex(std::string_view pattern) : code_(regex::compile(pattern, "valid pattern")) {}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

// Gives the bounds of the match and of its first group; without such a group both group bounds
// equal the start of the match. The Social Security pattern on 123-45-6789 gives the group 0 to 3.
// An error from the library counts as no match, as does a start beyond the end.
std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  // One match state per thread, reused: a card-number walk searches once per candidate. Room for
  // the whole match and three groups, which every fixed pattern here fits.
  thread_local const std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(4, nullptr));
  if (!data) return std::nullopt;
  // An empty view may hold a null pointer, so the library gets a real one instead.
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
  // The flag skips the library's UTF-8 check on each call, so the subject must already be valid,
  // which is what Utf8 provides, and `start` must lie on a character boundary.
  const int rc = pcre2_match(code_of(code_), bytes, subject.size(), start, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Match m{ov[0], ov[1], ov[0], ov[0]};
  if (rc > 1 && ov[2] != PCRE2_UNSET) {
    m.group_begin = ov[2];
    m.group_end = ov[3];
  }
  return m;
}

const Regex& regex(RegexSlot& slot, std::string_view pattern) {
  // When several threads arrive at once, one compiles and the others wait. If compiling throws,
  // the flag stays unset and the next call tries again.
  std::call_once(slot.once, [&] { slot.compiled.emplace(pattern); });
  return *slot.compiled;
}

std::span<const std::string_view> patterns() { return kPatterns; }

// --- Classification -------------------------------------------------------------------------------

std::string digest(std::string_view text) {
  // Only the first 8 bytes are kept, as 16 hex digits. The result serves to tell one copied text
  // from another, so each side of a comparison has to come from this function.
  const clipboard::Digest full = clipboard::digest(text);
  return text::hex(std::span<const std::uint8_t>(full.data(), 8));
}

std::optional<std::string> card_number(std::string_view text) {
  const Utf8 t(text);
  return card_number_utf8(t.view());
}

std::optional<std::string> iban(std::string_view text) {
  const Utf8 t(text);
  return iban_utf8(t.view());
}

bool ssn(std::string_view text) {
  const Utf8 t(text);
  return ssn_trimmed(trimmed_text(t.view()));
}

bool recovery_phrase(std::string_view text) { return phrase_words(text) != 0; }

bool password_like(std::string_view text) {
  const Utf8 t(text);
  return password_like_trimmed(trimmed_text(t.view()));
}

// The order settles texts that fit several tests. The JWT and card tests look inside a longer
// text, while the phrase, address, IBAN, Social Security and password tests need the text as a
// whole.
std::optional<Finding> classify(std::string_view received) {
  if (received.size() > kMaxClassifiedBytes) return std::nullopt;
  const Utf8 utf8(received);
  const std::string_view text = utf8.view();
  const std::string_view trimmed = trimmed_text(text);
  if (trimmed.empty()) return std::nullopt;
  // Taken from the bytes as received, not from the repaired or trimmed text, so that it equals the
  // digest the watcher computes for the same clipboard text.
  const std::string d = digest(received);

  if (const auto hit = sprawl::match_secret(text)) {
    const sprawl::Rule& rule = *hit->rule;
    // A private key gets a fixed preview, so no part of it is shown; other values go through the
    // mask.
    std::string preview = rule.id == "private_key" ? std::string("private key") : sprawl::mask(hit->value.view());
    return finding("secret", std::string(rule.id), std::string(rule.label), rule.severity == "high" ? "high" : "medium",
                   std::move(preview), d);
  }
  if (const auto m = regex(jwt_slot, kJwt).search(text)) {
    return finding("secret", "jwt", "Sign-in token (JWT)", "high",
                   sprawl::mask(text.substr(m->group_begin, m->group_end - m->group_begin)), d);
  }
  if (const std::size_t words = phrase_words(text)) {
    return finding("crypto", "recovery_phrase", "Wallet recovery phrase", "critical", std::to_string(words) + " words",
                   d);
  }
  const auto address = [&](std::string_view kind) {
    return finding("crypto", std::string(kind), "Crypto wallet address", "low", address_preview(trimmed), d);
  };
  if (whole(ethereum_slot, kEthereum, trimmed)) return address("eth_address");
  if (whole(bitcoin_slot, kBitcoin, trimmed)) return address("btc_address");
  if (whole(tron_slot, kTron, trimmed)) return address("tron_address");
  // Stands last among the addresses because a Tron address, and a Bitcoin address beginning with 1
  // or 3, can fit this pattern too. A wrong kind would also mislead HijackTracker, which compares
  // kinds.
  if (whole(solana_slot, kSolana, trimmed) && solana_mixed(trimmed)) return address("sol_address");
  if (auto digits = card_number_utf8(text)) {
    // A number that passed has at least 13 digits, so the last four exist; the IBAN below has at
    // least 15 characters.
    std::string preview = "\u2022\u2022\u2022\u2022 " + digits->substr(digits->size() - 4);
    secret::wipe(*digits);
    return finding("payment", "card_number", "Payment card number", "high", std::move(preview), d);
  }
  if (auto normal = iban_utf8(text)) {
    std::string preview = normal->substr(0, 4) + "\u2026 " + normal->substr(normal->size() - 4);
    secret::wipe(*normal);
    return finding("payment", "iban", "Bank account number (IBAN)", "low", std::move(preview), d);
  }
  if (ssn_trimmed(trimmed)) {
    return finding("identity", "ssn", "Social Security number", "high", "\u2022\u2022\u2022-\u2022\u2022-\u2022\u2022\u2022\u2022", d);
  }
  // The broadest test, judging only length and mix of characters, so everything more exact has had
  // its turn before it.
  if (password_like_trimmed(trimmed)) {
    return finding("secret", "password", "Looks like a password", "medium", sprawl::mask(trimmed), d);
  }
  return std::nullopt;
}

// --- Link check -----------------------------------------------------------------------------------

std::span<const Brand> brands() { return kBrands; }
std::span<const std::string_view> shorteners() { return kShorteners; }

// The size test makes the two parts meet without gap or overlap. paypallogin has 11 = 6 + 5
// characters and hits; pineapple leaves "pine" beside "apple", which is no service word, and
// misses.
bool names_brand(std::string_view token, std::string_view word) {
  if (token == word) return true;
  for (std::string_view service : kServiceWords) {
    if (token.size() != word.size() + service.size()) continue;
    if (token.starts_with(word) && token.ends_with(service)) return true;
    if (token.starts_with(service) && token.ends_with(word)) return true;
  }
  return false;
}

// Works by a rule of thumb with a short list, not a full table of public suffixes.
// shop.example.co.uk ends in a two-letter label behind "co", so three labels stay: example.co.uk.
// a.b.example.com keeps two: example.com. A host of one or two labels stays whole.
std::string registrable(std::string_view host) {
  const std::vector<std::string_view> labels = split(without_trailing_dots(host), ".", true);
  std::size_t keep = labels.size();
  if (labels.size() > 2) {
    constexpr std::string_view kSecondLevel[] = {"com", "org", "net", "gov", "edu", "co", "ac"};
    const std::string_view before = labels[labels.size() - 2];
    const bool three = labels.back().size() == 2 &&
                       std::find(std::begin(kSecondLevel), std::end(kSecondLevel), before) != std::end(kSecondLevel);
    keep = three ? 3 : 2;
  }
  std::string out;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (i > labels.size() - keep) out += '.';
    out += labels[i];
  }
  return out;
}

// Replaces letter pairs first and single characters in a second round: arnazon becomes amazon,
// paypa1 becomes paypal. Ordinary words change as well, internet to intemet, so the result is fit
// for comparison only, not for display.
std::string deconfuse(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    const std::string_view rest = token.substr(i);
    if (rest.starts_with("rn")) {
      out += 'm';
      ++i;
    } else if (rest.starts_with("vv")) {
      out += 'w';
      ++i;
    } else {
      out += token[i];
    }
  }
  for (char& c : out) {
    switch (c) {
      case '!': case '1': case '|': c = 'l'; break;
      case '$': case '5': c = 's'; break;
      case '0': c = 'o'; break;
      case '3': c = 'e'; break;
      case '4': case '@': c = 'a'; break;
      case '7': c = 't'; break;
      default: break;
    }
  }
  return out;
}

// No result means that the text is not a link this check handles: it is empty, too long, holds
// white space, has another scheme or does not parse to a host. That differs from the verdict "ok",
// which is a link with no reason against it.
std::optional<LinkReport> check_link(std::string_view text) {
  const std::string_view trimmed = trimmed_text(text);
  if (trimmed.empty() || trimmed.size() > kMaxLinkBytes || has_white_space(trimmed)) return std::nullopt;
  const std::string lower = text::ascii_lower(trimmed);
  // Links of these schemes name no site to examine, so they are settled before the parser is
  // asked, with host and domain left empty.
  if (lower.starts_with("javascript:") || lower.starts_with("data:") || lower.starts_with("vbscript:")) {
    return LinkReport{"dangerous", "", "", {std::string(kRunsCode)}};
  }
  std::string input;
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    // The text is parsed as written, not in its lower-case copy, because case can matter behind
    // the host.
    input = trimmed;
  } else if (lower.starts_with("www.")) {
    input = "https://" + std::string(trimmed);
  } else {
    return std::nullopt;
  }
  const std::optional<url::Url> parsed = url::parse(input);
  if (!parsed || !parsed->host_record()) return std::nullopt;
  const url::Host& record = *parsed->host_record();
  const std::string host = text::ascii_lower(parsed->hostname());

  std::vector<std::string> dangerous, suspicious;
  const bool raw_ip = record.kind == url::HostKind::IPv4 || record.kind == url::HostKind::IPv6 || host.starts_with('[');
  if (raw_ip) dangerous.emplace_back("Uses a raw IP address instead of a site name");

  bool user_name = parsed->has_credentials();
  if (!user_name) {
    const std::size_t scheme_end = trimmed.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::string_view after = trimmed.substr(scheme_end + 3);
      user_name = contains(after.substr(0, after.find('/')), "@");
    }
  }
  if (user_name) dangerous.emplace_back("Hides the real site behind a user name (text before @)");

  const std::vector<std::string_view> labels = split(host, ".", true);
  // Tests each label, since the encoded one may be a sub-domain as well as the site name itself.
  if (std::any_of(labels.begin(), labels.end(), [](std::string_view l) { return l.starts_with("xn--"); })) {
    dangerous.emplace_back("Uses look-alike international letters (punycode)");
  }
  if (!raw_ip) {
    if (auto reason = brand_reason(host)) dangerous.push_back(std::move(*reason));
  }

  // With empty parts kept, split returns at least one label, so back() is valid.
  const std::string_view last = labels.back();
  if (std::find(std::begin(kRiskyEndings), std::end(kRiskyEndings), last) != std::end(kRiskyEndings)) {
    suspicious.push_back("Uses the ." + std::string(last) + " ending, common in scams");
  }
  // Compares the whole host. As a mere ending, t.co would also hit list.co.
  if (std::find(std::begin(kShorteners), std::end(kShorteners), host) != std::end(kShorteners)) {
    suspicious.emplace_back("Shortened link: the real destination is hidden");
  }
  if (parsed->scheme() == "http") {
    const std::string path = text::ascii_lower(parsed->pathname());
    // Without encryption a sign-in word in either the path or the host is enough; the query is not
    // looked at.
    if (std::any_of(std::begin(kSignInWords), std::end(kSignInWords),
                    [&](std::string_view w) { return contains(path, w) || contains(host, w); })) {
      suspicious.emplace_back("Sign-in page without encryption (http)");
    }
  }
  // a.b.c.example.com, with five labels, is the shortest form that counts.
  if (labels.size() >= 5) suspicious.emplace_back("Unusually many sub-domains");
  if (std::count(host.begin(), host.end(), '-') >= 3) suspicious.emplace_back("Many hyphens in the site name");

  LinkReport report;
  // A single dangerous reason outweighs any number of suspicious ones.
  report.verdict = !dangerous.empty() ? "dangerous"sv : !suspicious.empty() ? "suspicious"sv : "ok"sv;
  report.host = host;
  report.domain = registrable(host);
  // Dangerous reasons go in front because the watcher quotes only the first one in its message.
  report.reasons = std::move(dangerous);
  report.reasons.insert(report.reasons.end(), std::make_move_iterator(suspicious.begin()),
                        std::make_move_iterator(suspicious.end()));
  return report;
}

// The wallet kinds from classify qualify by their ending, so a new one has to end in "_address" to
// be watched for swaps. A recovery phrase does not qualify, although its category is the same.
bool HijackTracker::tracked(std::string_view kind) { return kind.ends_with("_address") || kind == "iban"; }

// Reports a swap when a text follows another of the same kind with a different digest within
// kWindow. Whatever is not tracked clears the memory, so an address, a sentence and another
// address are no swap; neither is an IBAN after a wallet address, since the kinds differ.
bool HijackTracker::observe(std::optional<std::string_view> kind, std::string_view digest, Clock::time_point now) {
  if (!kind || !tracked(*kind)) {
    entry_.reset();
    return false;
  }
  const bool swapped = entry_ && entry_->kind == *kind && entry_->digest != digest &&
                       (now <= entry_->seen || now - entry_->seen <= kWindow);
  // Replaced after a swap too, so a third address is compared with the second, and the window
  // starts again from `now`.
  entry_ = Entry{std::string(*kind), std::string(digest), now};
  return swapped;
}

}  // namespace corvane::shield
