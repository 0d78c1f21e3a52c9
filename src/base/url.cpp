#include "base/url.h"

#include <unicode/uchar.h>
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

// Code points at which the parser's states stop a run of ordinary input.
enum Delimiter : std::uint8_t {
  kSlash = 1,        // "/"
  kQueryMark = 2,    // "?"
  kHashMark = 4,     // "#"
  kBackslash = 8,    // "\\", a delimiter in special URLs only
  kColon = 16,       // ":" (host, before the port)
  kBracket = 32,     // "[", "]" (host, around an IPv6 address)
  kSpace = 64,       // " " (opaque path)
  kEnds = kSlash | kQueryMark | kHashMark,
};

constexpr std::array<std::uint8_t, 256> make_delimiters() {
  std::array<std::uint8_t, 256> t{};
  t['/'] = kSlash;
  t['?'] = kQueryMark;
  t['#'] = kHashMark;
  t['\\'] = kBackslash;
  t[':'] = kColon;
  t['['] = t[']'] = kBracket;
  t[' '] = kSpace;
  return t;
}

constexpr auto kDelimiters = make_delimiters();

// The path state's classes: its delimiters, and kPathEncode for the code points of the path percent-encode set.
constexpr std::uint8_t kPathEncode = 128;

constexpr std::array<std::uint8_t, 256> make_path_bytes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<std::uint8_t>((kDelimiters[c] & (kEnds | kBackslash)) | ((kEncodeSets[c] & kPath) ? kPathEncode : 0));
  }
  return t;
}

constexpr auto kPathBytes = make_path_bytes();

// Writes [in, end) percent-encoded with `set` at `out`, which has room for three bytes per input byte; returns the
// end of what was written. Non-ASCII bytes are in every set, so encoding byte by byte equals UTF-8
// percent-encoding each code point.
char* encode_to(char* out, const char* in, const char* end, SetBit set) {
  for (; in != end; ++in) {
    const auto c = static_cast<unsigned char>(*in);
    if ((kEncodeSets[c] & set) == 0) {
      *out++ = static_cast<char>(c);
    } else {
      out[0] = '%';
      out[1] = kHexUpper[c >> 4];
      out[2] = kHexUpper[c & 15];
      out += 3;
    }
  }
  return out;
}

void percent_encode(std::string& out, std::string_view text, SetBit set) {
  const std::size_t used = out.size();
  out.resize(used + 3 * text.size());
  char* const end = encode_to(out.data() + used, text.data(), text.data() + text.size(), set);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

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

namespace {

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

constexpr std::array<bool, 256> make_forbidden_domain() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_forbidden_domain(static_cast<unsigned char>(c));
  return t;
}

constexpr auto kForbiddenDomain = make_forbidden_domain();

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
  if (last.empty() || !is_ascii_digit(last[0])) return false;  // every IPv4 number starts with a digit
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

// Whether the ASCII result of ICU's ToASCII for some labels holds a right-to-left label (one with a code point of
// Bidi class R, AL or AN) once its Punycode labels are decoded; nullopt when one cannot be decoded. Only the code
// points a label decodes to matter here, not their order, so the decoder keeps none of them.
std::optional<bool> has_right_to_left_label(std::string_view ascii) {
  constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kMax = 0x10FFFF;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 40;  // far above any value a valid label reaches
  auto adapt = [](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  auto digit_value = [](char c) -> std::uint64_t {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint64_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint64_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0' + 26);
    return kBase;
  };
  std::size_t start = 0;
  while (start <= ascii.size()) {
    std::size_t end = ascii.find('.', start);
    if (end == std::string_view::npos) end = ascii.size();
    const std::string_view label = ascii.substr(start, end - start);
    start = end + 1;
    if (label.size() < 4 || (label[0] | 0x20) != 'x' || (label[1] | 0x20) != 'n' || label[2] != '-' ||
        label[3] != '-') {
      continue;  // ASCII only: no right-to-left code point
    }
    const std::string_view code = label.substr(4);
    const std::size_t last_hyphen = code.rfind('-');
    std::uint64_t points = last_hyphen == std::string_view::npos ? 0 : last_hyphen;
    std::uint64_t n = 128, i = 0, bias = 72;
    for (std::size_t in = last_hyphen == std::string_view::npos ? 0 : last_hyphen + 1; in < code.size();) {
      const std::uint64_t old_i = i;
      std::uint64_t w = 1;
      for (std::uint64_t k = kBase;; k += kBase) {
        if (in == code.size()) return std::nullopt;
        const std::uint64_t digit = digit_value(code[in++]);
        if (digit >= kBase || digit > (kLimit - i) / w) return std::nullopt;
        i += digit * w;
        const std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (digit < t) break;
        if (w > kLimit / (kBase - t)) return std::nullopt;
        w *= kBase - t;
      }
      ++points;
      bias = adapt(i - old_i, points, old_i == 0);
      if (i / points > kMax - n) return std::nullopt;
      n += i / points;
      i %= points;
      const auto direction = u_charDirection(static_cast<UChar32>(n));
      if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC || direction == U_ARABIC_NUMBER) {
        return true;
      }
      ++i;
    }
  }
  return false;
}

constexpr std::size_t kIcuChunkBytes = 256;

// RFC 3492 Punycode of a label's code points (all non-ASCII ones below U+0100 here), appended to `out`.
void append_punycode(const char32_t* label, std::size_t length, std::string& out) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::uint32_t basic = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (label[i] < 0x80) {
      out += static_cast<char>(label[i]);
      ++basic;
    }
  }
  if (basic != 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  for (std::uint32_t handled = basic; handled < length;) {
    std::uint32_t m = UINT32_MAX;
    for (std::size_t i = 0; i < length; ++i) {
      if (label[i] >= n && label[i] < m) m = label[i];
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (std::size_t i = 0; i < length; ++i) {
      if (label[i] < n) ++delta;
      if (label[i] != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
}

// UTS #46 ToASCII without ICU for the commonest internationalised domains: labels of ASCII letters, digits and
// hyphens and of the Latin-1 letters (U+00C0-U+00FF but the signs U+00D7 and U+00F7), none starting "xn--" and
// none longer than 63 code points. For these, mapping is lower-casing; every code point is valid (U+00DF too, the
// processing being nontransitional); a label is in NFC, holds no joiner, no combining mark and no right-to-left
// code point (so the Bidi rule never applies); and ToASCII is "xn--" and the Punycode of each non-ASCII label.
// nullopt when a label is of another kind: ICU converts the domain then.
std::optional<std::string> latin_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size() + 16);
  char32_t label[63];
  std::size_t i = 0;
  for (;;) {
    std::size_t length = 0;
    bool ascii = true;
    for (; i < domain.size() && domain[i] != '.'; ++length) {
      if (length == std::size(label)) return std::nullopt;
      const auto c = static_cast<unsigned char>(domain[i]);
      if (c < 0x80) {
        if (!is_ascii_alnum(c) && c != '-') return std::nullopt;
        label[length] = static_cast<unsigned char>(to_lower(static_cast<char>(c)));
        i += 1;
        continue;
      }
      if (c != 0xC3 || i + 1 == domain.size()) return std::nullopt;
      const auto c2 = static_cast<unsigned char>(domain[i + 1]);
      if (c2 < 0x80 || c2 > 0xBF) return std::nullopt;
      char32_t cp = 0xC0 + (c2 - 0x80);
      if (cp == 0xD7 || cp == 0xF7) return std::nullopt;
      if (cp <= 0xDE) cp += 0x20;  // the capitals map to their small letters
      label[length] = cp;
      ascii = false;
      i += 2;
    }
    if (length >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-') return std::nullopt;
    if (ascii) {
      for (std::size_t k = 0; k < length; ++k) out += static_cast<char>(label[k]);
    } else {
      out += "xn--";
      append_punycode(label, length, out);
    }
    if (i == domain.size()) return out;
    out += '.';
    ++i;
  }
}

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
  bool right_to_left = false;       // a chunk holds a right-to-left label
  std::vector<std::size_t> unsure;  // chunks whose labels could not be read back
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto result = icu_name_to_ascii(idna, chunks[i]);
    if (!result || (result->errors & ~ignored) != 0 || !is_ascii(result->text)) return std::nullopt;
    if (i != 0) out += '.';
    out += result->text;
    if (!right_to_left) {
      const auto rtl = has_right_to_left_label(result->text);
      if (!rtl) unsure.push_back(i);
      right_to_left = rtl.value_or(false);
    }
  }
  // A chunk without errors of its own has none of the severe errors that stop ICU's Bidi check. Prefixed with the
  // label "1" (which breaks the Bidi rule) it reports a Bidi error exactly when it holds a right-to-left label;
  // prefixed with the right-to-left label U+05D0 it reports one exactly when one of its labels breaks the rule.
  auto bidi_error = [&](std::string_view prefix, std::size_t chunk) {
    const std::string probe = std::string(prefix).append(chunks[chunk]);
    const auto result = icu_name_to_ascii(idna, probe);
    return !result || (result->errors & UIDNA_ERROR_BIDI) != 0;
  };
  for (std::size_t i = 0; i < unsure.size() && !right_to_left; ++i) right_to_left = bidi_error("1.", unsure[i]);
  if (right_to_left) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (bidi_error("\xD7\x90.", i)) return std::nullopt;
    }
  }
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

// 1 for a single-dot segment, 2 for a double-dot segment ("." and "%2e" in any case, once or twice), else 0.
int dot_segment(const char* s, std::size_t n) {
  if (n == 0 || n > 6 || (s[0] != '.' && s[0] != '%')) return 0;
  std::size_t i = 0;
  int dots = 0;
  while (dots < 2 && i < n) {
    if (s[i] == '.') {
      i += 1;
    } else if (i + 3 <= n && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
    } else {
      return 0;
    }
    ++dots;
  }
  return i == n ? dots : 0;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  switch (scheme.size()) {
    case 2: return scheme == "ws";
    case 3: return scheme == "wss" || scheme == "ftp";
    case 4: return scheme == "http" || scheme == "file";
    case 5: return scheme == "https";
    default: return false;
  }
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

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict, std::size_t chunk_bytes,
                                           bool latin_shortcut) {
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
    auto converted = latin_shortcut ? latin_to_ascii(domain) : std::nullopt;
    if (converted && be_strict && !dns_length_ok(*converted)) return std::nullopt;
    if (!converted) converted = icu_to_ascii(domain, be_strict, chunk_bytes);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  if (!be_strict) {
    if (result.empty()) return std::nullopt;
    for (char c : result) {
      if (kForbiddenDomain[static_cast<unsigned char>(c)]) return std::nullopt;
    }
  }
  return result;
}

}  // namespace detail

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Serializing hosts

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

}  // namespace


std::string Host::serialize() const {
  std::string out;
  append_host(out, *this);
  return out;
}

namespace {

// The host parser. `input` is well-formed UTF-8 (`ascii`: known to be all ASCII). Appends the host's
// serialization to `out` and sets `host`; false on failure.
bool parse_host(std::string_view input, bool is_opaque, bool ascii, std::string& out, std::optional<Host>& host) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    Host& record = host.emplace();
    record.kind = HostKind::IPv6;
    record.ipv6 = *address;
    append_host(out, record);
    return true;
  }
  const std::size_t start = out.size();
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return false;
    }
    percent_encode(out, input, kC0Control);
    Host& record = host.emplace();
    record.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    record.name.assign(out, start);
    return true;
  }
  if (input.empty()) return false;
  if (ascii && input.find('%') == std::string_view::npos) {
    // Domain to ASCII of an ASCII domain is lower-casing; then no forbidden domain code point may be left.
    out.resize(start + input.size());
    char* name = out.data() + start;
    bool forbidden = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
      const auto c = static_cast<unsigned char>(input[i]);
      forbidden |= kForbiddenDomain[c];
      name[i] = to_lower(static_cast<char>(c));
    }
    if (forbidden) return false;
  } else {
    std::string decoded;
    std::string_view domain = input;  // valid UTF-8 already
    if (input.find('%') != std::string_view::npos) {
      decoded = percent_decode(input);
      if (!is_valid_utf8(decoded)) decoded = text::utf8_lossy(decoded);
      domain = decoded;
    }
    const auto converted = domain_to_ascii(domain, false);
    if (!converted) return false;
    out += *converted;
  }
  const std::string_view name(out.data() + start, out.size() - start);
  if (ends_in_a_number(name)) {
    const auto address = parse_ipv4(name);
    if (!address) return false;
    out.resize(start);
    Host& record = host.emplace();
    record.kind = HostKind::IPv4;
    record.ipv4 = *address;
    append_host(out, record);
    return true;
  }
  Host& record = host.emplace();
  record.kind = HostKind::Domain;
  record.name.assign(name);
  return true;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------------
// Url

std::string_view Url::password() const {
  if (!host_ || username_end_ + 1 >= host_start_) return {};
  return view(username_end_ + 1, host_start_ - 1);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == npos) return std::nullopt;
  return view(query_start_ + 1, fragment_start_ != npos ? fragment_start_ : href_.size());
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == npos) return std::nullopt;
  return view(fragment_start_ + 1, href_.size());
}

std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> out;
  if (opaque_path_) return out;
  std::string_view p = path_view();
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
  const std::string_view path = path_view();
  if (path.empty()) return {};
  const std::string_view rest = path.substr(1);
  return rest.substr(0, rest.find('/'));
}

std::string Url::serialize(bool exclude_fragment) const {
  if (exclude_fragment && fragment_start_ != npos) return href_.substr(0, fragment_start_);
  return href_;
}

std::string Url::origin() const {
  if (scheme() == "blob") {
    const auto inner = parse(path_view());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https" || inner->scheme() == "file")) {
      return inner->origin();
    }
    return "null";
  }
  if (special_ && !file_) {
    std::string out(scheme());
    out += "://";
    out += view(host_start_, path_start_);
    return out;
  }
  return "null";
}

// With a host, the path starts right after the host and the port.
std::string Url::host() const { return host_ ? href_.substr(host_start_, path_start_ - host_start_) : std::string(); }

std::string Url::hostname() const { return host_ ? href_.substr(host_start_, host_end_ - host_start_) : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const {
  const auto q = query();
  return q && !q->empty() ? href_.substr(query_start_, q->size() + 1) : std::string();
}

std::string Url::hash() const {
  const auto f = fragment();
  return f && !f->empty() ? href_.substr(fragment_start_) : std::string();
}

// -----------------------------------------------------------------------------------------------------------------
// The basic URL parser
//
// One pass over the input that writes the serialization as it goes: each state appends its component to href_
// and records where it starts. Runs of ordinary code points are copied or percent-encoded in one step; path
// segments are written in place, and a ".." segment takes itself and the segment before it off the end again.
// The states and their order are the Standard's; only the "/." that keeps a host-less path starting with "//"
// from reading as an authority is put in at the end, once the path is final.

class Parser {
 public:
  Parser(std::string_view input, bool ascii, const Url* base) : in_(input), n_(input.size()), ascii_(ascii), base_(base) {
    u_.path_start_ = Url::npos;
  }

  std::optional<Url> run();

 private:
  enum class State {
    NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash, SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath,
    Query, Fragment, Done,
  };
  static constexpr int kEof = -1;

  int at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(in_[i]) : kEof; }
  bool is_slash(int c) const { return c == '/' || (u_.special_ && c == '\\'); }
  std::uint8_t ends() const { return kEnds | (u_.special_ ? kBackslash : 0); }

  // Writes the scheme (lower-cased) and ":"; href_ is empty before.
  void set_scheme(std::string_view scheme);
  // The parts of `from` (a base of the same scheme) that the relative states copy.
  void copy_authority(const Url& from);
  void copy_path(const Url& from);
  void copy_query(const Url& from);
  void empty_host();
  bool host(std::string_view text, bool special);
  void mark_path_start() {
    if (u_.path_start_ == Url::npos) u_.path_start_ = out_.size();
  }
  // Room for `extra` more bytes at the end of href_, to be written through the pointer returned; done() then cuts
  // href_ back to the end of what was written.
  char* room(std::size_t extra) {
    const std::size_t used = out_.size();
    out_.resize(used + extra);
    return out_.data() + used;
  }
  void done(const char* end) { out_.resize(static_cast<std::size_t>(end - out_.data())); }
  void shorten_path();
  void path();
  void opaque_path();
  void query();
  void fragment();

  std::string_view in_;
  std::size_t n_;
  bool ascii_;
  const Url* base_;
  Url u_;
  std::string& out_ = u_.href_;
  std::size_t p_ = 0;
  State state_ = State::NoScheme;
};

void Parser::set_scheme(std::string_view scheme) {
  char* const o = room(scheme.size() + 1);
  for (std::size_t i = 0; i < scheme.size(); ++i) o[i] = to_lower(scheme[i]);
  o[scheme.size()] = ':';
  const std::string_view lower(o, scheme.size());
  u_.special_ = is_special_scheme(lower);
  u_.file_ = lower == "file";
  u_.scheme_end_ = scheme.size();
  u_.username_end_ = u_.host_start_ = u_.host_end_ = scheme.size() + 1;
}

void Parser::copy_authority(const Url& from) {
  if (!from.host_) return;
  // "//", the credentials, the host and the port sit at the same offsets, after the same scheme.
  out_.append(from.href_, from.scheme_end_ + 1, from.path_start_ - from.scheme_end_ - 1);
  u_.username_end_ = from.username_end_;
  u_.host_start_ = from.host_start_;
  u_.host_end_ = from.host_end_;
  u_.host_ = from.host_;
  u_.port_ = from.port_;
}

void Parser::copy_path(const Url& from) {
  u_.path_start_ = out_.size();
  out_ += from.path_view();
}

void Parser::copy_query(const Url& from) {
  if (from.query_start_ == Url::npos) return;
  u_.query_start_ = out_.size();
  out_.append(from.href_, from.query_start_,
              (from.fragment_start_ != Url::npos ? from.fragment_start_ : from.href_.size()) - from.query_start_);
}

void Parser::empty_host() {
  out_ += "//";
  u_.username_end_ = u_.host_start_ = u_.host_end_ = out_.size();
  u_.host_.emplace();
}

bool Parser::host(std::string_view text, bool special) {
  u_.host_start_ = out_.size();
  if (!parse_host(text, !special, ascii_ || is_ascii(text), out_, u_.host_)) return false;
  u_.host_end_ = out_.size();
  return true;
}

void Parser::shorten_path() {
  const std::size_t start = u_.path_start_;
  if (out_.size() == start) return;
  const std::size_t last = out_.rfind('/');  // the path is at the end, and each of its segments starts with "/"
  if (u_.file_ && last == start && is_normalized_windows_drive_letter(std::string_view(out_).substr(start + 1))) {
    return;
  }
  out_.resize(last);
}

// The path state: one segment after another, each written as "/" and its percent-encoded code points.
void Parser::path() {
  mark_path_start();
  const std::uint8_t stops = ends() | kPathEncode;
  const char* const in = in_.data();
  const std::size_t n = n_;
  std::size_t p = p_;
  // Each input byte writes at most three; the first segment's "/" is the one byte more.
  char* o = room(3 * (n - p) + 1);
  char* const path = out_.data() + u_.path_start_;
  for (;;) {
    *o++ = '/';
    char* const segment = o;
    int c = kEof;
    while (p < n) {
      const auto b = static_cast<unsigned char>(in[p]);
      const std::uint8_t kind = kPathBytes[b] & stops;
      if (kind == 0) {
        *o++ = static_cast<char>(b);
      } else if (kind != kPathEncode) {
        c = b;
        break;
      } else {
        o[0] = '%';
        o[1] = kHexUpper[b >> 4];
        o[2] = kHexUpper[b & 15];
        o += 3;
      }
      ++p;
    }
    const bool slash = c == '/' || c == '\\';  // a backslash ends a segment only in special URLs
    const int dots = dot_segment(segment, static_cast<std::size_t>(o - segment));
    if (dots != 0) {
      o = segment - 1;
      if (dots == 2 && o != path) {
        // Shorten the path: the last segment goes, unless it is a file URL's only segment, a drive letter.
        char* last = o - 1;
        while (*last != '/') --last;
        if (!u_.file_ || last != path || !is_normalized_windows_drive_letter(std::string_view(last + 1, o - last - 1))) {
          o = last;
        }
      }
      if (!slash) *o++ = '/';
    } else if (u_.file_ && segment - 1 == path && is_windows_drive_letter(std::string_view(segment, o - segment))) {
      segment[1] = ':';
    }
    if (!slash) {
      state_ = c == '?' ? State::Query : c == '#' ? State::Fragment : State::Done;
      break;
    }
    ++p;
  }
  done(o);
  p_ = p;
}

void Parser::opaque_path() {
  mark_path_start();
  const char* const in = in_.data();
  const std::size_t n = n_;
  std::size_t p = p_;
  char* o = room(3 * (n - p));
  state_ = State::Done;
  for (; p < n; ++p) {
    const auto b = static_cast<unsigned char>(in[p]);
    if (b == '?') {
      state_ = State::Query;
      break;
    }
    if (b == '#') {
      state_ = State::Fragment;
      break;
    }
    if (b == ' ') {
      // A space just before the query or fragment is encoded so that it cannot be lost as trailing space.
      const int next = at(p + 1);
      if (next == '?' || next == '#') {
        o[0] = '%';
        o[1] = '2';
        o[2] = '0';
        o += 3;
      } else {
        *o++ = ' ';
      }
    } else if ((kEncodeSets[b] & kC0Control) == 0) {
      *o++ = static_cast<char>(b);
    } else {
      o[0] = '%';
      o[1] = kHexUpper[b >> 4];
      o[2] = kHexUpper[b & 15];
      o += 3;
    }
  }
  done(o);
  p_ = p;
}

// The query runs from the "?" at p_ to the first "#" or the end.
void Parser::query() {
  mark_path_start();
  const std::size_t hash = in_.find('#', p_ + 1);
  const std::size_t end = hash == std::string_view::npos ? n_ : hash;
  u_.query_start_ = out_.size();
  char* o = room(1 + 3 * (end - p_ - 1));
  *o++ = '?';
  done(encode_to(o, in_.data() + p_ + 1, in_.data() + end, u_.special_ ? kSpecialQuery : kQuery));
  p_ = end;
  state_ = p_ < n_ ? State::Fragment : State::Done;
}

// The fragment runs from the "#" at p_ to the end.
void Parser::fragment() {
  mark_path_start();
  u_.fragment_start_ = out_.size();
  char* o = room(1 + 3 * (n_ - p_ - 1));
  *o++ = '#';
  done(encode_to(o, in_.data() + p_ + 1, in_.data() + n_, kFragment));
  p_ = n_;
  state_ = State::Done;
}

std::optional<Url> Parser::run() {
  // Enough for the common case (the base, and each input byte written as at most three) in one allocation.
  out_.reserve(3 * n_ + (base_ != nullptr ? base_->href_.size() : 0) + 16);

  // The scheme start and scheme states: an ASCII letter, scheme code points, then ":".
  if (n_ != 0 && is_ascii_alpha(in_[0])) {
    std::size_t end = 1;
    while (end < n_ && is_scheme_char(in_[end])) ++end;
    if (end < n_ && in_[end] == ':') {
      set_scheme(in_.substr(0, end));
      p_ = end + 1;
      if (u_.file_) {
        state_ = State::File;
      } else if (u_.special_ && base_ != nullptr && base_->scheme() == u_.scheme()) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (u_.special_) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (at(p_) == '/') {
        state_ = State::PathOrAuthority;
        ++p_;
      } else {
        u_.opaque_path_ = true;
        state_ = State::OpaquePath;
      }
    }
  }

  while (state_ != State::Done) {
    const int c = at(p_);
    switch (state_) {
      case State::NoScheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return std::nullopt;
        if (base_->opaque_path_) {
          // The base up to its fragment: scheme, opaque path and query.
          const Url& b = *base_;
          out_.assign(b.href_, 0, b.fragment_start_ != Url::npos ? b.fragment_start_ : b.href_.size());
          u_.scheme_end_ = b.scheme_end_;
          u_.username_end_ = b.username_end_;
          u_.host_start_ = b.host_start_;
          u_.host_end_ = b.host_end_;
          u_.path_start_ = b.path_start_;
          u_.query_start_ = b.query_start_;
          u_.special_ = b.special_;
          u_.file_ = b.file_;
          u_.opaque_path_ = true;
          state_ = State::Fragment;
        } else if (!base_->file_) {
          state_ = State::Relative;
        } else {
          state_ = State::File;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          p_ += 2;
        } else {
          state_ = State::Relative;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
          ++p_;
        } else {
          state_ = State::Path;
        }
        break;

      case State::Relative:
        out_.clear();
        set_scheme(base_->scheme());
        if (is_slash(c)) {
          state_ = State::RelativeSlash;
          ++p_;
        } else {
          copy_authority(*base_);
          copy_path(*base_);
          if (c == '?') {
            state_ = State::Query;
          } else if (c == '#') {
            copy_query(*base_);
            state_ = State::Fragment;
          } else if (c != kEof) {
            shorten_path();
            state_ = State::Path;
          } else {
            copy_query(*base_);
            state_ = State::Done;
          }
        }
        break;

      case State::RelativeSlash:
        if (u_.special_ && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else if (c == '/') {
          state_ = State::Authority;
          ++p_;
        } else {
          copy_authority(*base_);
          state_ = State::Path;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p_ + 1) == '/') p_ += 2;
        state_ = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        while (p_ < n_ && (in_[p_] == '/' || in_[p_] == '\\')) ++p_;
        state_ = State::Authority;
        break;

      case State::Authority: {
        // The authority runs to the first delimiter; credentials end at its last "@". Every "@" before that one
        // belongs to the credentials (encoded as "%40"), and the first ":" among them starts the password.
        const std::uint8_t ends = this->ends();
        std::size_t end = p_;
        while (end < n_ && (kDelimiters[static_cast<unsigned char>(in_[end])] & ends) == 0) ++end;
        out_ += "//";
        const std::size_t credentials = out_.size();
        const std::size_t at_sign = in_.substr(p_, end - p_).rfind('@');
        if (at_sign != std::string_view::npos) {
          const std::string_view userinfo = in_.substr(p_, at_sign);
          const std::size_t colon = userinfo.find(':');
          percent_encode(out_, userinfo.substr(0, colon), kUserinfo);
          u_.username_end_ = out_.size();
          if (colon != std::string_view::npos) {
            out_ += ':';
            percent_encode(out_, userinfo.substr(colon + 1), kUserinfo);
            if (out_.size() == u_.username_end_ + 1) out_.pop_back();  // an empty password is not written
          }
          if (out_.size() != credentials) out_ += '@';
          p_ += at_sign + 1;
          if (p_ == end) return std::nullopt;  // no host after the credentials
        } else {
          u_.username_end_ = credentials;
        }
        u_.host_start_ = out_.size();
        state_ = State::Host;
        break;
      }

      case State::Host: {
        // The host runs to a delimiter, or to a ":" outside brackets (the port follows).
        const std::uint8_t stops = ends() | kColon | kBracket;
        bool inside_brackets = false;
        std::size_t end = p_;
        for (; end < n_; ++end) {
          const auto b = static_cast<unsigned char>(in_[end]);
          if ((kDelimiters[b] & stops) == 0) continue;
          if (b == '[') {
            inside_brackets = true;
          } else if (b == ']') {
            inside_brackets = false;
          } else if (b != ':' || !inside_brackets) {
            break;
          }
        }
        const std::string_view text = in_.substr(p_, end - p_);
        if (at(end) == ':') {
          if (text.empty() || !host(text, u_.special_)) return std::nullopt;
          state_ = State::Port;
          p_ = end + 1;
        } else {
          if ((u_.special_ && text.empty()) || !host(text, u_.special_)) return std::nullopt;
          state_ = State::PathStart;
          p_ = end;
        }
        break;
      }

      case State::Port: {
        std::size_t end = p_;
        std::uint32_t port = 0;
        for (; end < n_ && is_ascii_digit(in_[end]); ++end) {
          port = port * 10 + static_cast<std::uint32_t>(in_[end] - '0');
          if (port > 65535) return std::nullopt;
        }
        const int next = at(end);
        if (next != kEof && (kDelimiters[next] & ends()) == 0) return std::nullopt;
        if (end != p_ && default_port(u_.scheme()) != port) {
          u_.port_ = static_cast<std::uint16_t>(port);
          out_ += ':';
          append_decimal(out_, port);
        }
        state_ = State::PathStart;
        p_ = end;
        break;
      }

      case State::File:
        if (out_.empty()) set_scheme("file");
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
          ++p_;
        } else if (base_ != nullptr && base_->file_) {
          copy_authority(*base_);
          copy_path(*base_);
          if (c == '?') {
            state_ = State::Query;
          } else if (c == '#') {
            copy_query(*base_);
            state_ = State::Fragment;
          } else if (c != kEof) {
            if (!starts_with_windows_drive_letter(in_.substr(p_))) {
              shorten_path();
            } else {
              out_.resize(u_.path_start_);
            }
            state_ = State::Path;
          } else {
            copy_query(*base_);
            state_ = State::Done;
          }
        } else {
          empty_host();
          state_ = State::Path;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
          ++p_;
          break;
        }
        if (base_ != nullptr && base_->file_) {
          copy_authority(*base_);
          mark_path_start();
          const std::string_view first = base_->first_segment();
          if (!starts_with_windows_drive_letter(in_.substr(p_)) && is_normalized_windows_drive_letter(first)) {
            out_ += '/';
            out_ += first;
          }
        } else {
          empty_host();
        }
        state_ = State::Path;
        break;

      case State::FileHost: {
        std::size_t end = p_;
        while (end < n_ && (kDelimiters[static_cast<unsigned char>(in_[end])] & (kEnds | kBackslash)) == 0) ++end;
        const std::string_view text = in_.substr(p_, end - p_);
        if (is_windows_drive_letter(text)) {
          empty_host();  // the letter is the first path segment
          state_ = State::Path;
          break;
        }
        if (text.empty()) {
          empty_host();
        } else {
          out_ += "//";
          u_.username_end_ = out_.size();
          if (!host(text, true)) return std::nullopt;
          if (u_.host_->kind == HostKind::Domain && u_.host_->name == "localhost") {
            out_.resize(u_.host_start_);
            u_.host_end_ = u_.host_start_;
            u_.host_.emplace();
          }
        }
        state_ = State::PathStart;
        p_ = end;
        break;
      }

      case State::PathStart:
        mark_path_start();
        if (u_.special_) {
          state_ = State::Path;
          if (c == '/' || c == '\\') ++p_;
        } else if (c == '?') {
          state_ = State::Query;
        } else if (c == '#') {
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c == '/') ++p_;
        } else {
          state_ = State::Done;
        }
        break;

      case State::Path:
        path();
        break;

      case State::OpaquePath:
        opaque_path();
        break;

      case State::Query:
        query();
        break;

      case State::Fragment:
        fragment();
        break;

      case State::Done:
        break;
    }
  }

  mark_path_start();
  if (!u_.host_ && !u_.opaque_path_ && out_.size() >= u_.path_start_ + 2 && out_[u_.path_start_] == '/' &&
      out_[u_.path_start_ + 1] == '/') {
    // A path that starts with an empty segment would read as an authority: "/." goes before it.
    out_.insert(u_.path_start_, "/.");
    u_.path_start_ += 2;
    if (u_.query_start_ != Url::npos) u_.query_start_ += 2;
    if (u_.fragment_start_ != Url::npos) u_.fragment_start_ += 2;
  }
  if (out_.capacity() - out_.size() > 4096) out_.shrink_to_fit();
  return std::move(u_);
}

namespace {

// The input's bytes at a glance, eight at a time: any byte of 0x80 or above, any below 0x20.
struct InputBytes {
  bool non_ascii = false;
  bool controls = false;
};

InputBytes scan_input(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
  std::uint64_t high = 0, low = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
    low |= (word - kSpaces) & ~word;  // the high bit of some byte is set exactly when a byte is below 0x20
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    high |= c;
    low |= c < 0x20 ? 0x80 : 0;
  }
  return {(high & kHigh) != 0, (low & kHigh) != 0};
}

}  // namespace

std::optional<Url> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go first (no UTF-8 sequence holds such a byte), then ill-formed
  // UTF-8 is replaced, and only then are tabs and newlines removed, so that they never join two broken sequences.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  const InputBytes bytes = scan_input(input);
  std::string valid;
  if (bytes.non_ascii && !text::valid(input)) {
    valid = text::utf8_lossy(input);
    input = valid;
  }
  std::string cleaned;
  if (bytes.controls) {
    auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    if (std::any_of(input.begin(), input.end(), tab_or_newline)) {
      cleaned.reserve(input.size());
      std::remove_copy_if(input.begin(), input.end(), std::back_inserter(cleaned), tab_or_newline);
      input = cleaned;
    }
  }
  return Parser(input, !bytes.non_ascii, base).run();
}

}  // namespace corvane::url
