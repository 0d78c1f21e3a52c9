#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/text.h"

namespace corvane::url {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Character classes and percent-encode sets

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_scheme_char(int c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr int hex_value(int c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// One bit for each percent-encode set.
enum SetBit : std::uint8_t {
  kC0Control = 1 << static_cast<int>(EncodeSet::C0Control),
  kFragment = 1 << static_cast<int>(EncodeSet::Fragment),
  kQuery = 1 << static_cast<int>(EncodeSet::Query),
  kSpecialQuery = 1 << static_cast<int>(EncodeSet::SpecialQuery),
  kPath = 1 << static_cast<int>(EncodeSet::Path),
  kUserinfo = 1 << static_cast<int>(EncodeSet::Userinfo),
  kComponent = 1 << static_cast<int>(EncodeSet::Component),
};

constexpr std::array<std::uint8_t, 256> make_encode_sets() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) t[c] = 0x7F;  // in every set
  }
  auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  add(" \"<>`", kFragment);
  add(" \"#<>", kQuery | kSpecialQuery | kPath | kUserinfo | kComponent);
  add("'", kSpecialQuery);
  add("?^`{}", kPath | kUserinfo | kComponent);
  add("/:;=@[\\]|", kUserinfo | kComponent);
  add("$%&+,", kComponent);
  return t;
}

constexpr auto kEncodeSets = make_encode_sets();

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Code points that end a run in the authority, host and path states.
enum Delimiter : std::uint8_t {
  kSlashQueryHash = 1,  // "/", "?", "#"
  kBackslash = 2,       // "\\", a delimiter in special URLs only
  kAt = 4,              // "@" (authority)
  kHostSyntax = 8,      // ":", "[", "]" (host)
};

constexpr std::array<std::uint8_t, 256> make_delimiters() {
  std::array<std::uint8_t, 256> t{};
  t['/'] = t['?'] = t['#'] = kSlashQueryHash;
  t['\\'] = kBackslash;
  t['@'] = kAt;
  t[':'] = t['['] = t[']'] = kHostSyntax;
  return t;
}

constexpr auto kDelimiters = make_delimiters();

inline void percent_encode_byte(std::string& out, unsigned char c, SetBit set) {
  if (kEncodeSets[c] & set) {
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// Non-ASCII bytes are in every set, so encoding byte by byte equals UTF-8 percent-encoding each code point.
void percent_encode(std::string& out, std::string_view text, SetBit set) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && (kEncodeSets[static_cast<unsigned char>(text[j])] & set) == 0) ++j;
    out.append(text, i, j - i);
    if (j == text.size()) break;
    percent_encode_byte(out, static_cast<unsigned char>(text[j]), set);
    i = j + 1;
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------------------------------------------
// UTF-8 validation; ill-formed text is replaced with text::utf8_lossy (maximal subparts become U+FFFD, as in the
// Encoding Standard's decoder)

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) { return is_ascii(s) || text::valid(s); }

// ---------------------------------------------------------------------------------------------------------------
// IPv4 and IPv6

// The IPv4 number parser. Values are clamped above 2^32, which keeps every comparison the parser makes exact.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  if (s.empty()) return false;  // the only split whose single part is empty
  if (s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // the split has more than one part then
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::nullopt;
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// ---------------------------------------------------------------------------------------------------------------
// ICU UTS #46

constexpr std::uint32_t kIdnaOptions = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
// CheckHyphens is always off; VerifyDnsLength (with be_strict only) is done by dns_length_ok.
constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

const UIDNA* uts46(bool strict) {
  // ICU's UTS46 objects are immutable after construction and safe to share between threads.
  static const UIDNA* const lenient = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(kIdnaOptions, &err);
    return U_SUCCESS(err) ? idna : nullptr;
  }();
  static const UIDNA* const std3 = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(kIdnaOptions | UIDNA_USE_STD3_RULES, &err);
    return U_SUCCESS(err) ? idna : nullptr;
  }();
  return strict ? std3 : lenient;
}

struct IcuResult {
  std::string text;
  std::uint32_t errors = 0;
};

std::optional<IcuResult> icu_name_to_ascii(const UIDNA* idna, std::string_view domain) {
  if (domain.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return IcuResult{std::move(out), info.errors};
  }
  return std::nullopt;
}

// Length of the label separator at `i` (U+002E, U+3002, U+FF0E, U+FF61: the code points UTS #46 maps to "."), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  if (i + 3 > s.size()) return 0;
  const std::string_view three = s.substr(i, 3);
  return three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1" ? 3 : 0;
}

// VerifyDnsLength: without the root label, 1 to 253 octets in labels of 1 to 63.
bool dns_length_ok(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::size_t len = (dot == std::string_view::npos ? s.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

constexpr std::size_t kIcuChunkBytes = 256;

// UTS #46 ToASCII through ICU. ICU rewrites its buffer label by label, which costs time in proportion to the
// square of the number of labels, so a long domain is converted a few labels at a time. Labels are independent
// in UTS #46 except for CheckBidi (every label of a domain with a right-to-left label must pass the Bidi rule)
// and the total length; both are put together from probes of each chunk below.
std::optional<std::string> icu_to_ascii(std::string_view domain, bool strict, std::size_t chunk_bytes) {
  const UIDNA* idna = uts46(strict);
  if (idna == nullptr) return std::nullopt;
  // The lengths are checked here on the whole result rather than by ICU, which also refuses a last label made only
  // of ignored code points when the labels before it are ASCII ("a.\u00AD"), though mapping leaves a root label.
  constexpr std::uint32_t ignored = kHyphenErrors | kLengthErrors;
  if (domain.size() <= chunk_bytes) {
    auto result = icu_name_to_ascii(idna, domain);
    if (!result || (result->errors & ~ignored) != 0 || !is_ascii(result->text)) return std::nullopt;
    if (strict && !dns_length_ok(result->text)) return std::nullopt;
    return std::move(result->text);
  }

  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  for (std::size_t i = 0; i < domain.size();) {
    const std::size_t sep = separator_at(domain, i);
    if (sep != 0 && i - start >= chunk_bytes) {
      chunks.push_back(domain.substr(start, i - start));
      start = i + sep;
    }
    i += sep != 0 ? sep : 1;
  }
  chunks.push_back(domain.substr(start));

  std::string out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto result = icu_name_to_ascii(idna, chunks[i]);
    if (!result || (result->errors & ~ignored) != 0 || !is_ascii(result->text)) return std::nullopt;
    if (i != 0) out += '.';
    out += result->text;
  }
  // A chunk without errors of its own has none of the severe errors that stop ICU's Bidi check. Prefixed with the
  // label "1" (which breaks the Bidi rule) it reports a Bidi error exactly when it holds a right-to-left label;
  // prefixed with the right-to-left label U+05D0 it reports one exactly when one of its labels breaks the rule.
  auto any_bidi_error = [&](std::string_view prefix) {
    std::string probe;
    for (const std::string_view chunk : chunks) {
      probe.assign(prefix).append(chunk);
      const auto result = icu_name_to_ascii(idna, probe);
      if (!result || (result->errors & UIDNA_ERROR_BIDI) != 0) return true;
    }
    return false;
  };
  if (any_bidi_error("1.") && any_bidi_error("\xD7\x90.")) return std::nullopt;
  if (strict && !dns_length_ok(out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Windows drive letters (a platform-independent quirk of "file" URLs)

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Removes leading and trailing C0 controls and spaces, then every tab and newline; copies only when needed.
std::string_view clean_input(std::string_view in, std::string& storage) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (std::none_of(in.begin(), in.end(), tab_or_newline)) return in;
  storage.clear();
  storage.reserve(in.size());
  std::remove_copy_if(in.begin(), in.end(), std::back_inserter(storage), tab_or_newline);
  return storage;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------------
// Public helpers

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  percent_encode(out, text, static_cast<SetBit>(1 << static_cast<int>(set)));
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  return detail::domain_to_ascii(domain, be_strict, kIcuChunkBytes);
}

namespace detail {

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict, std::size_t chunk_bytes) {
  std::string result;
  if (!be_strict && is_ascii(domain)) {
    result.assign(domain);
    for (char& c : result) c = to_lower(c);
  } else {
    std::string storage;
    if (!is_valid_utf8(domain)) {
      storage = text::utf8_lossy(domain);
      domain = storage;
    }
    auto converted = icu_to_ascii(domain, be_strict, chunk_bytes);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  if (!be_strict) {
    if (result.empty()) return std::nullopt;
    for (char c : result) {
      if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  return result;
}

}  // namespace detail

namespace {

// The host parser; `input` is well-formed UTF-8.
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    host.kind = HostKind::IPv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    }
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    percent_encode(host.name, input, kC0Control);
    return host;
  }
  if (input.empty()) return std::nullopt;
  std::string decoded;
  std::string_view domain = input;  // valid UTF-8 already
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) decoded = text::utf8_lossy(decoded);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = HostKind::IPv4;
    host.ipv4 = *address;
    return host;
  }
  host.kind = HostKind::Domain;
  host.name = std::move(*ascii);
  return host;
}

}  // namespace

namespace {

void append_decimal(std::string& out, unsigned value) {
  char buf[10];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, end);
}

void append_host(std::string& out, const Host& host) {
  switch (host.kind) {
    case HostKind::IPv4:
      for (int i = 3; i >= 0; --i) {
        append_decimal(out, (host.ipv4 >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
      }
      return;
    case HostKind::IPv6: {
      // The first longest run of two or more zero pieces is compressed.
      const auto& a = host.ipv6;
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        if (a[i] != 0) {
          ++i;
          continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = j;
      }
      out += '[';
      bool ignore0 = false;
      for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
          out += i == 0 ? "::" : ":";
          ignore0 = true;
          continue;
        }
        bool digits = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
          const unsigned nibble = (a[i] >> shift) & 15;
          if (nibble == 0 && !digits && shift != 0) continue;
          digits = true;
          out += "0123456789abcdef"[nibble];
        }
        if (i != 7) out += ':';
      }
      out += ']';
      return;
    }
    case HostKind::Domain:
    case HostKind::Opaque:
      out += host.name;
      return;
    case HostKind::Empty:
      return;
  }
}

void append_port(std::string& out, const std::optional<std::uint16_t>& port) {
  if (!port) return;
  out += ':';
  append_decimal(out, *port);
}

}  // namespace

std::string Host::serialize() const {
  std::string out;
  append_host(out, *this);
  return out;
}

// -----------------------------------------------------------------------------------------------------------------
// Url

std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> out;
  if (opaque_path_) return out;
  std::string_view p = path_;
  while (!p.empty()) {
    p.remove_prefix(1);  // the "/"
    const std::size_t next = p.find('/');
    out.push_back(p.substr(0, next));
    if (next == std::string_view::npos) break;
    p.remove_prefix(next);
  }
  return out;
}

std::string_view Url::first_segment() const {
  if (path_.empty()) return {};
  const std::string_view rest = std::string_view(path_).substr(1);
  return rest.substr(0, rest.find('/'));
}

void Url::append_segment(std::string_view segment) {
  path_ += '/';
  path_ += segment;
}

void Url::shorten_path() {
  if (path_.empty()) return;
  const std::size_t last = path_.rfind('/');
  if (file_ && last == 0 && is_normalized_windows_drive_letter(first_segment())) return;
  path_.resize(last);
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->name.size() : 0) + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 56);
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    append_host(out, *host_);
    append_port(out, port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https" || inner->scheme_ == "file")) {
      return inner->origin();
    }
    return "null";
  }
  if (special_ && !file_) {
    std::string out = scheme_ + "://";
    append_host(out, *host_);
    append_port(out, port_);
    return out;
  }
  return "null";
}

std::string Url::host() const {
  if (!host_) return {};
  std::string out;
  append_host(out, *host_);
  append_port(out, port_);
  return out;
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const { return path_; }

std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string(); }

// -----------------------------------------------------------------------------------------------------------------
// The basic URL parser

class Parser {
 public:
  Parser(std::string_view input, const Url* base)
      : in_(input), n_(static_cast<std::ptrdiff_t>(input.size())), base_(base) {}

  std::optional<Url> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };
  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const { return i >= 0 && i < n_ ? static_cast<unsigned char>(in_[i]) : kEof; }
  bool remaining_starts_with(char c) const { return at(p_ + 1) == c; }
  void set_scheme(std::string_view scheme) {
    url_.scheme_ = scheme;
    url_.special_ = is_special_scheme(url_.scheme_);
    url_.file_ = url_.scheme_ == "file";
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  bool is_slash(int c) const { return c == '/' || (url_.special_ && c == '\\'); }
  // The end of the run from `from` without "/", "?", "#", a backslash in special URLs, or the `extra` delimiters.
  std::ptrdiff_t run_end(std::ptrdiff_t from, std::uint8_t extra) const {
    const std::uint8_t stop = kSlashQueryHash | extra | (url_.special_ ? kBackslash : 0);
    while (from < n_ && (kDelimiters[static_cast<unsigned char>(in_[from])] & stop) == 0) ++from;
    return from;
  }

  std::string_view in_;
  std::ptrdiff_t n_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
};

std::optional<Url> Parser::run() {
  buffer_.reserve(static_cast<std::size_t>(n_));
  State state = State::SchemeStart;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_ += to_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (is_scheme_char(c)) {
          std::ptrdiff_t end = p_;
          for (; end < n_ && is_scheme_char(static_cast<unsigned char>(in_[end])); ++end) buffer_ += to_lower(in_[end]);
          p_ = end - 1;
        } else if (c == ':') {
          set_scheme(buffer_);
          buffer_.clear();
          if (url_.file_) {
            state = State::File;
          } else if (url_.special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url_.special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::NoScheme;
          p_ = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return std::nullopt;
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (!base_->file_) {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme_);
        if (is_slash(c)) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            url_.shorten_path();
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (url_.special_ && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer_.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                                kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (at_sign_seen && buffer_.empty()) return std::nullopt;
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          // Collect the rest of the authority in one step; the next "@", end or delimiter is handled above.
          const std::ptrdiff_t end = run_end(p_ + 1, kAt);
          buffer_.append(in_.substr(p_, end - p_));
          p_ = end - 1;
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) return std::nullopt;
          auto host = parse_host(buffer_, !url_.special_);
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          --p_;
          if (url_.special_ && buffer_.empty()) return std::nullopt;
          auto host = parse_host(buffer_, !url_.special_);
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer_ += static_cast<char>(c);
          // Take the run of code points that none of the branches above looks at in one step.
          const std::ptrdiff_t end = run_end(p_ + 1, kHostSyntax);
          buffer_.append(in_.substr(p_ + 1, end - p_ - 1));
          p_ = end - 1;
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        set_scheme("file");
        url_.host_ = Host{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->file_) {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(in_.substr(p_))) {
              url_.shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->file_) {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(in_.substr(p_)) &&
                is_normalized_windows_drive_letter(base_->first_segment())) {
              url_.append_segment(base_->first_segment());
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            state = State::Path;  // the buffer is kept and becomes the first path segment
          } else if (buffer_.empty()) {
            url_.host_ = Host{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer_, !url_.special_);
            if (!host) return std::nullopt;
            if (host->kind == HostKind::Domain && host->name == "localhost") host = Host{};
            url_.host_ = std::move(*host);
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (url_.special_) {
          state = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url_.special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url_.special_ && c == '\\');
          if (is_double_dot(buffer_)) {
            url_.shorten_path();
            if (!slash) url_.append_segment("");
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.append_segment("");
          } else {
            if (url_.file_ && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.append_segment(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // Encode the run of ordinary code points up to the next delimiter in one step.
          const std::ptrdiff_t end = run_end(p_, 0);
          percent_encode(buffer_, in_.substr(p_, end - p_), kPath);
          p_ = end - 1;
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it cannot be lost as trailing space.
          const int next = at(p_ + 1);
          url_.path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          std::ptrdiff_t end = p_ + 1;
          while (end < n_ && in_[end] != '?' && in_[end] != '#' && in_[end] != ' ') ++end;
          percent_encode(url_.path_, in_.substr(p_, end - p_), kC0Control);
          p_ = end - 1;
        }
        break;

      case State::Query: {
        // The query runs to the first "#" or the end.
        const std::size_t hash = in_.find('#', static_cast<std::size_t>(p_ < n_ ? p_ : n_));
        const std::ptrdiff_t end = hash == std::string_view::npos ? n_ : static_cast<std::ptrdiff_t>(hash);
        if (p_ < end) percent_encode(*url_.query_, in_.substr(p_, end - p_), url_.special_ ? kSpecialQuery : kQuery);
        p_ = end;
        if (p_ < n_) {
          url_.fragment_.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment:
        if (p_ < n_) percent_encode(*url_.fragment_, in_.substr(p_), kFragment);
        p_ = n_;
        break;
    }
    if (p_ >= n_) {
      // The end of input was processed in this run unless the state stepped back onto it.
      if (p_ == n_) break;
    }
  }
  url_.href_ = url_.serialize(false);
  return std::move(url_);
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  std::string valid;
  if (!is_valid_utf8(input)) {
    valid = text::utf8_lossy(input);
    input = valid;
  }
  std::string cleaned;
  input = clean_input(input, cleaned);
  return Parser(input, base).run();
}

}  // namespace corvane::url
