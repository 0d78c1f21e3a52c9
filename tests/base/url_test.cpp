#include "base/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include "base/text.h"

namespace corvane::url {
namespace {

// The test files hold a few lone UTF-16 surrogates ("\\ud900"), which a web page's URL API turns into U+FFFD
// (USVString conversion) before parsing. The JSON reader refuses them, so they are rewritten as "\\ufffd" first.
std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&text](std::size_t i, bool high) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    const unsigned long v = std::stoul(text.substr(i + 2, 4), nullptr, 16);
    return high ? (v >= 0xD800 && v <= 0xDBFF) : (v >= 0xDC00 && v <= 0xDFFF);
  };
  auto is_escape = [&text](std::size_t i) {
    return i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u' &&
           std::all_of(text.begin() + i + 2, text.begin() + i + 6, [](char c) { return std::isxdigit(c); });
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {  // an escaped backslash
      out.append(text, i, 2);
      i += 2;
    } else if (is_escape(i) && surrogate_at(i, true) && is_escape(i + 6) && surrogate_at(i + 6, false)) {
      out.append(text, i, 12);
      i += 12;
    } else if (is_escape(i) && (surrogate_at(i, true) || surrogate_at(i, false))) {
      out += "\\ufffd";
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

nlohmann::json load(const std::string& name) {
  const std::string path = std::string(CORVANE_TESTDATA_DIR) + "/wpt-url/" + name;
  std::ifstream file(path);
  EXPECT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// Printable form of a test input (control and non-ASCII bytes escaped).
std::string show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Checks a host through the URL parser the way the web-platform tests do: "https://<input>/x".
void expect_host_via_url(const std::string& input, const nlohmann::json& output) {
  const auto url = parse("https://" + input + "/x");
  if (output.is_null()) {
    EXPECT_FALSE(url) << show(input) << " parsed to " << url->href();
    return;
  }
  const auto expected = output.get<std::string>();
  ASSERT_TRUE(url) << show(input);
  EXPECT_EQ(url->host(), expected) << show(input);
  EXPECT_EQ(url->hostname(), expected) << show(input);
  EXPECT_EQ(url->pathname(), "/x") << show(input);
  EXPECT_EQ(url->href(), "https://" + expected + "/x") << show(input);
}

TEST(UrlWpt, UrlTestData) {
  const auto data = load("urltestdata.json");
  int cases = 0;
  for (const auto& t : data) {
    if (!t.is_object()) continue;  // comments
    ++cases;
    const auto input = t["input"].get<std::string>();
    std::optional<Url> base;
    if (!t["base"].is_null()) {
      base = parse(t["base"].get<std::string>());
      ASSERT_TRUE(base) << "base of " << show(input);
    }
    const auto url = parse(input, base ? &*base : nullptr);
    const std::string where = show(input) + (base ? " against " + base->href() : "");
    if (t.value("failure", false)) {
      EXPECT_FALSE(url) << where << " parsed to " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << where << " failed to parse";
      continue;
    }
    EXPECT_EQ(url->href(), t["href"]) << where;
    EXPECT_EQ(url->protocol(), t["protocol"]) << where;
    EXPECT_EQ(url->username(), t["username"]) << where;
    EXPECT_EQ(url->password(), t["password"]) << where;
    EXPECT_EQ(url->host(), t["host"]) << where;
    EXPECT_EQ(url->hostname(), t["hostname"]) << where;
    EXPECT_EQ(url->port(), t["port"]) << where;
    EXPECT_EQ(url->pathname(), t["pathname"]) << where;
    EXPECT_EQ(url->search(), t["search"]) << where;
    EXPECT_EQ(url->hash(), t["hash"]) << where;
    if (t.contains("origin")) {
      EXPECT_EQ(url->origin(), t["origin"]) << where;
    }

    // Parsing is idempotent: the serialization parses back to itself.
    const auto again = parse(url->href());
    ASSERT_TRUE(again) << where;
    EXPECT_EQ(again->href(), url->href()) << where;
  }
  EXPECT_GT(cases, 800);
}

// UTS #46 data newer than ICU 72's (Unicode 15.0) changed these code points; the wpt files follow the newer data.
struct DataChange {
  char32_t first, last;
  char32_t mapped_first;  // 0: now ignored
};
constexpr DataChange kDataChanges[] = {
    {0x10A0, 0x10C5, 0x2D00},    // Georgian capital letters: were disallowed, now map to the small letters
    {0x1E9E, 0x1E9E, 0x00DF},    // capital sharp s: mapped to "ss", now to U+00DF
    {0x04C0, 0x04C0, 0x04CF},    // palochka: was disallowed, now mapped to lower case
    {0x2132, 0x2132, 0x214E},    // turned capital F: likewise
    {0x2183, 0x2183, 0x2184},    // reversed one hundred: likewise
    {0x2F868, 0x2F868, 0x36FC},  // five compatibility ideographs: were disallowed, now mapped to their
    {0x2F874, 0x2F874, 0x5F53},  // canonical decompositions
    {0x2F91F, 0x2F91F, 0x243AB},
    {0x2F95F, 0x2F95F, 0x7AEE},
    {0x2F9BF, 0x2F9BF, 0x45D7},
    {0x115F, 0x1160, 0},  // Hangul fillers, Khmer inherent vowel, Mongolian vowel separator, a musical format
    {0x17B4, 0x17B4, 0},  // character, a deprecated format character, half-width Hangul filler:
    {0x180E, 0x180E, 0},  // were disallowed, now ignored
    {0x1D175, 0x1D175, 0},
    {0x206B, 0x206B, 0},
    {0xFFA0, 0xFFA0, 0},
};

// Cases of toascii.json and IdnaTestV2.json that ICU 72 cannot pass because the files follow newer Unicode data:
// each holds a code point of kDataChanges or one not yet assigned in Unicode 15.0.
const std::pair<const char*, const char*> kNeedsNewerUnicode[] = {
    {"look\u180Eout.net", "U+180E ignored"},
    {"look\u206Bout.net", "U+206B ignored"},
    {"\u04C0.com", "U+04C0 palochka"},
    {"\U0002F868.com", "U+2F868 compatibility ideograph"},
    {"\u2183.com", "U+2183 reversed one hundred"},
    {"\u1E9E.com", "U+1E9E capital sharp s"},
    {"\u1E9E.foo.com", "U+1E9E capital sharp s"},
    {"FA\u1E9E.de", "U+1E9E capital sharp s"},
    {"FA\u1E9E.DE", "U+1E9E capital sharp s"},
    {"\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF",
     "U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF compatibility ideographs"},
    {"=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0", "U+10A0 Georgian capital"},
    {"\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", "U+10A0 Georgian capital"},
    {"\U0001E925\U000E016E\uFF0E\u1844\u10AE", "U+10AE Georgian capital"},
    {"\U0001E925\U000E016E.\u1844\u10AE", "U+10AE Georgian capital"},
    {"\U0001E903\U000E016E.\u1844\u10AE", "U+10AE Georgian capital"},
    {"\U0001E903.\u1844\u10AE", "U+10AE Georgian capital"},
    {"\U0001E903\U000E016E\uFF0E\u1844\u10AE", "U+10AE Georgian capital"},
    {"\U0001E925.\u1844\u10AE", "U+10AE Georgian capital"},
    {"\u00DF\uFF61\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"\u00DF\u3002\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"SS\u3002\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"Ss\u3002\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"SS.\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"Ss.\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"SS\uFF61\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"Ss\uFF61\U000102F3\u10AC\u0FB8", "U+10AC Georgian capital"},
    {"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", "U+10BA Georgian capital"},
    {"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", "U+10BA Georgian capital"},
    {"\u10BA\U000102F8.5\uD7F6\u103A", "U+10BA Georgian capital"},
    {"\uA846\u3002\u2183\u0FB5\uB1AE-", "U+2183 reversed one hundred"},
    {"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", "U+2183 reversed one hundred"},
    {"\u2132\u17D2.=\u0338", "U+2132 turned capital F"},
    {"\u2132\u17D2.\u2260", "U+2132 turned capital F"},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", "U+04C0 palochka"},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", "U+04C0 palochka"},
    {"\uA9D0\u04C0\u1BAA\u08F6.\uB235", "U+04C0 palochka"},
    {"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", "U+04C0 palochka"},
    {"\u3002\u3002\u10A3\u226F", "U+10A3 Georgian capital"},
    {"\u3002\u3002\u10A3>\u0338", "U+10A3 Georgian capital"},
    {"\u06B9\uFF0E\u1873\u115F", "U+115F ignored"},
    {"\u06B9.\u1873\u115F", "U+115F ignored"},
    {"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", "U+10B6 Georgian capital; U+10C1 Georgian capital"},
    {"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", "U+10C1 Georgian capital"},
    {"\u10BA.\u03A3", "U+10BA Georgian capital"},
    {"\u10BA.\u03C2", "U+10BA Georgian capital"},
    {"\u10BA.\u03C3", "U+10BA Georgian capital"},
    {"\u10A1\u755D.<\u0338", "U+10A1 Georgian capital"},
    {"\u10A1\u755D.\u226E", "U+10A1 Georgian capital"},
    {"\U0001F57C\uFF0E\uFFA0", "U+FFA0 ignored"},
    {"\U0001F57C.\u1160", "U+1160 ignored"},
    {"\u03C2\u10C5\u3002\u075A", "U+10C5 Georgian capital"},
    {"\u03A3\u10C5\u3002\u075A", "U+10C5 Georgian capital"},
    {"\u03A3\u10C5.\u075A", "U+10C5 Georgian capital"},
    {"\U00010A57.\u10A9\u10B5", "U+10A9 Georgian capital; U+10B5 Georgian capital"},
    {"\U00010A57.\u10A9\u2D15", "U+10A9 Georgian capital"},
    {"\U0003293120.\u97F3.\uA8661.", "U+32931 unassigned in 15.0"},
    {"\u10B5\u3002\u06F0\u226E\u00DF\u0745", "U+10B5 Georgian capital"},
    {"\u10B5\u3002\u06F0<\u0338\u00DF\u0745", "U+10B5 Georgian capital"},
    {"\u10B5\u3002\u06F0\u226ESS\u0745", "U+10B5 Georgian capital"},
    {"\u10B5\u3002\u06F0<\u0338SS\u0745", "U+10B5 Georgian capital"},
    {"\u10B5\u3002\u06F0\u226ESs\u0745", "U+10B5 Georgian capital"},
    {"\u10B5\u3002\u06F0<\u0338Ss\u0745", "U+10B5 Georgian capital"},
    {"\u10B5.\u06F0<\u0338SS\u0745", "U+10B5 Georgian capital"},
    {"\u10B5.\u06F0\u226ESS\u0745", "U+10B5 Georgian capital"},
    {"\u10B5.\u06F0\u226ESs\u0745", "U+10B5 Georgian capital"},
    {"\u10B5.\u06F0<\u0338Ss\u0745", "U+10B5 Georgian capital"},
    {"\U00032B9A9\uA369\u17D3.ss", "U+32B9A unassigned in 15.0"},
    {"\U00032B9A9\uA369\u17D3.SS", "U+32B9A unassigned in 15.0"},
    {"\u10B6\u0366.", "U+10B6 Georgian capital"},
    {"\u08BB.\u10A3\U0001E012", "U+10A3 Georgian capital"},
    {"\u650C\uABED.\u1896-\u10B8", "U+10B8 Georgian capital"},
    {"\U0001F0B4\u10AB.\u226E", "U+10AB Georgian capital"},
    {"\U0001F0B4\u10AB.<\u0338", "U+10AB Georgian capital"},
    {"\U0001D175\u30029\U0001E008\u4B3A1.", "U+1D175 ignored"},
    {"\u17B4.\uCB87-", "U+17B4 ignored"},
    {"\u17B4.\u110D\u1170\u11AE-", "U+17B4 ignored"},
    {"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", "U+10B1 Georgian capital; U+10C1 Georgian capital"},
    {"\u10C1\u10B16\u0318\u3002SS\u1B03", "U+10B1 Georgian capital; U+10C1 Georgian capital"},
    {"\u10C1\u2D116\u0318\u3002Ss\u1B03", "U+10C1 Georgian capital"},
    {"\u10C1\u10B16\u0318.SS\u1B03", "U+10B1 Georgian capital; U+10C1 Georgian capital"},
    {"\u10C1\u2D116\u0318.Ss\u1B03", "U+10C1 Georgian capital"},
};

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    out += static_cast<char32_t>(c);
  }
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The input as newer UTS #46 data would see it before mapping; nullopt when it holds a code point that
// Unicode 15.0 does not assign (nothing to rewrite it to).
std::optional<std::string> with_newer_data(std::string_view input) {
  std::u32string out;
  for (char32_t c : code_points(input)) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    if (age[0] == 0 && age[1] == 0 && u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) return std::nullopt;
    const auto* change = std::find_if(std::begin(kDataChanges), std::end(kDataChanges),
                                      [c](const DataChange& d) { return c >= d.first && c <= d.last; });
    if (change == std::end(kDataChanges)) {
      out += c;
    } else if (change->mapped_first != 0) {
      out += static_cast<char32_t>(change->mapped_first + (c - change->first));
    }
  }
  return utf8(out);
}

std::map<std::string, std::string> needs_newer_unicode() {
  std::map<std::string, std::string> out;
  for (const auto& [input, reason] : kNeedsNewerUnicode) out.emplace(input, reason);
  return out;
}

// A listed case must still fail, and must pass once its input is rewritten with the newer data (or hold an
// unassigned code point): so the list neither hides a regression nor a fault of ours.
void expect_needs_newer_unicode(const std::string& input, const std::optional<std::string>& expected,
                                const std::string& reason) {
  EXPECT_NE(domain_to_ascii(input), expected) << show(input) << " passes now; remove it from the list";
  const auto rewritten = with_newer_data(input);
  if (!rewritten) {
    EXPECT_NE(reason.find("unassigned"), std::string::npos) << show(input);
    return;
  }
  EXPECT_NE(*rewritten, input) << show(input) << ": " << reason;
  EXPECT_EQ(domain_to_ascii(*rewritten), expected) << show(input) << ": " << reason;
}

std::optional<std::string> expected_output(const nlohmann::json& t) {
  if (t["output"].is_null()) return std::nullopt;
  return t["output"].get<std::string>();
}

TEST(UrlWpt, ToAscii) {
  const auto data = load("toascii.json");
  const auto too_old = needs_newer_unicode();
  int cases = 0, known = 0;
  for (const auto& t : data) {
    if (!t.is_object()) continue;
    ++cases;
    const auto input = t["input"].get<std::string>();
    if (const auto it = too_old.find(input); it != too_old.end()) {
      expect_needs_newer_unicode(input, expected_output(t), it->second);
      ++known;
      continue;
    }
    expect_host_via_url(input, t["output"]);
    EXPECT_EQ(domain_to_ascii(input), expected_output(t)) << show(input);
  }
  EXPECT_GT(cases, 80);
  EXPECT_EQ(known, 7);
}

TEST(UrlWpt, IdnaTestV2) {
  const auto data = load("IdnaTestV2.json");
  const auto too_old = needs_newer_unicode();
  int cases = 0, known = 0;
  for (const auto& t : data) {
    if (!t.is_object()) continue;
    const auto input = t["input"].get<std::string>();
    if (input.empty()) {
      // UTS #46 maps "" to "", but the Standard's domain to ASCII refuses an empty result.
      EXPECT_FALSE(domain_to_ascii(input));
      continue;
    }
    ++cases;
    if (const auto it = too_old.find(input); it != too_old.end()) {
      expect_needs_newer_unicode(input, expected_output(t), it->second);
      ++known;
      continue;
    }
    EXPECT_EQ(domain_to_ascii(input), expected_output(t)) << show(input) << " " << t.value("comment", "");
    expect_host_via_url(input, t["output"]);
  }
  EXPECT_GT(cases, 2500);
  EXPECT_EQ(known, 74);
}

}  // namespace
}  // namespace corvane::url

namespace corvane::url {
namespace {

// A long domain goes through ICU a few labels at a time; the result must equal converting it whole, including the
// Bidi rule, which joins the labels (a domain with a right-to-left label needs every label to pass it).
TEST(UrlDomainToAscii, ChunkedConversionEqualsWholeConversion) {
  const std::vector<std::string> labels = {
      "abc", "a1", "1a", "-x", "\xC3\x9F", "xn--zca", "xn--a",          // plain, digits first, hyphen, sharp s
      "\xD7\x90", "\xD7\x90" "1", "1\xD7\x90", "a\xD7\x90",             // Hebrew: valid, ends in EN, EN first, mixed
      "\xD8\xA7\xD9\xA1", "\xD8\xA7" "1\xD9\xA1",                       // Arabic with AN; EN and AN together
      "xn--4db", "\xE2\x80\x8D", "\xC2\xAD", "", std::string(63, 'a') + "\xC3\xA4", std::string(64, 'b'),
  };
  std::vector<std::string> domains;
  for (const auto& a : labels) {
    for (const auto& b : labels) {
      domains.push_back(a + "." + b);
      for (const auto& c : {"abc", "\xD7\x90", "1a", ""}) domains.push_back(a + "\xE3\x80\x82" + b + "." + c);
    }
  }
  std::string long_domain;
  for (int i = 0; i < 5; ++i) long_domain += std::string(50, 'x') + "\xC3\xA4.";
  domains.push_back(long_domain);
  domains.push_back(long_domain.substr(0, long_domain.size() - 1));
  domains.push_back(long_domain.substr(0, 200));
  const auto idna = load("IdnaTestV2.json");
  for (std::size_t i = 0; i + 2 < idna.size(); ++i) {
    if (!idna[i].is_object() || !idna[i + 1].is_object() || !idna[i + 2].is_object()) continue;
    domains.push_back(idna[i]["input"].get<std::string>() + "." + idna[i + 1]["input"].get<std::string>() +
                      "\xEF\xBD\xA1" + idna[i + 2]["input"].get<std::string>());
  }
  int differing_modes = 0;
  for (const auto& domain : domains) {
    for (const bool strict : {false, true}) {
      const auto whole = detail::domain_to_ascii(domain, strict, SIZE_MAX);
      EXPECT_EQ(detail::domain_to_ascii(domain, strict, 1), whole) << show(domain) << (strict ? " strict" : "");
    }
    differing_modes +=
        detail::domain_to_ascii(domain, false, SIZE_MAX) != detail::domain_to_ascii(domain, true, SIZE_MAX);
  }
  EXPECT_GT(differing_modes, 100);  // the strict cases are not all failures
}

}  // namespace
}  // namespace corvane::url

namespace corvane::url {
namespace {

TEST(UrlComponents, RawComponentsMatchTheSerialization) {
  const auto url = parse("HTTPS://us%65r:pa:ss@EXAMPLE.com:443/a/./b/../c%2F?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://us%65r:pa%3Ass@example.com/a/c%2F?#");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  ASSERT_TRUE(url->host_record());
  EXPECT_EQ(url->host_record()->kind, HostKind::Domain);
  EXPECT_EQ(url->host_record()->name, "example.com");
  EXPECT_EQ(url->port_number(), std::nullopt);  // the default port is dropped
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->path_segments(), (std::vector<std::string_view>{"a", "c%2F"}));
  EXPECT_EQ(url->query(), "");  // present but empty, unlike an absent query...
  EXPECT_EQ(url->fragment(), "");
  EXPECT_EQ(url->search(), "");  // ...which the getters do not tell apart
  EXPECT_EQ(url->hash(), "");
  EXPECT_EQ(url->serialize(true), "https://us%65r:pa%3Ass@example.com/a/c%2F?");

  const auto ipv4 = parse("http://0x7f.1:8080/");
  ASSERT_TRUE(ipv4);
  EXPECT_EQ(ipv4->host_record()->kind, HostKind::IPv4);
  EXPECT_EQ(ipv4->host_record()->ipv4, 0x7f000001u);
  EXPECT_EQ(ipv4->port_number(), 8080);
  EXPECT_EQ(ipv4->host(), "127.0.0.1:8080");
  EXPECT_EQ(ipv4->origin(), "http://127.0.0.1:8080");

  const auto ipv6 = parse("http://[0:0:0:1:0:0:0:0]/");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host_record()->kind, HostKind::IPv6);
  EXPECT_EQ(ipv6->host_record()->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(ipv6->hostname(), "[0:0:0:1::]");  // the first of two equally long runs is not the one compressed

  // A non-special scheme (the shell's asset scheme, say): opaque host, kept as written.
  const auto own = parse("corvane://LocalHost/index.html?x#y");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->host_record()->kind, HostKind::Opaque);
  EXPECT_EQ(own->hostname(), "LocalHost");
  EXPECT_EQ(own->origin(), "null");
  EXPECT_FALSE(own->has_credentials());

  const auto file = parse("file:///C|/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host_record()->kind, HostKind::Empty);
  EXPECT_EQ(file->path_segments(), (std::vector<std::string_view>{"C:", "x"}));

  const auto mail = parse("mailto:a@b.c?subject=x");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->host_record());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->opaque_path(), "a@b.c");
  EXPECT_TRUE(mail->path_segments().empty());
  EXPECT_EQ(mail->query(), "subject=x");
  EXPECT_EQ(mail->fragment(), std::nullopt);

  const auto blob = parse("blob:https://a.example:8443/uuid");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->origin(), "https://a.example:8443");
}

// Domains of ASCII and Latin-1 letters are converted without ICU; every result, and every refusal, must be ICU's.
TEST(UrlDomainToAscii, LatinShortcutEqualsIcu) {
  std::vector<std::string> units = {
      "a", "Z", "0", "9", "-", "x", "n", "X", ".", "_", " ",
      "\xC2\xB5", "\xC2\xAA", "\xC2\xA0", "\xC2\xBF",          // micro sign, ordinal, no-break space, inverted ?
      "\xCC\x81", "\xC5\xBF", "\xE2\x80\x8D", "\xD7\x90",      // combining acute, long s, joiner, alef
      "\xE3\x80\x82", "\xEF\xBC\xA1", "\xC4\x80",              // ideographic full stop, full-width A, A macron
  };
  for (char32_t c = 0xC0; c <= 0xFF; ++c) units.push_back(utf8(std::u32string(1, c)));
  std::vector<std::string> domains;
  for (const auto& a : units) {
    domains.push_back(a);
    for (const auto& b : units) domains.push_back(a + b);
  }
  const std::vector<std::string> few = {"a", "-", "1", ".", "\xC3\xA4", "\xC3\x9F", "\xC3\x84", "\xC3\xBF", "\xC3\xB7",
                                        "\xCC\x88", "x"};
  for (const auto& a : few) {
    for (const auto& b : few) {
      for (const auto& c : few) {
        for (const auto& d : few) domains.push_back(a + b + c + d);
      }
    }
  }
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  for (int n : {62, 63, 64, 300}) {
    domains.push_back(repeat("\xC3\xA4", n) + ".de");
    domains.push_back("a." + repeat("a", n - 1) + "\xC3\xA9");
  }
  for (const char* d : {"xn--\xC3\xA4", "XN--\xC3\xA4.de", "xN--mller-kva.\xC3\xBC", "xn--mller-kva", "m\xC3\xBCller.xn--",
                        "\xC3\xA4..b", ".\xC3\xA4", "\xC3\xA4.", "\xC3\xA4-", "-\xC3\xA4", "ab--\xC3\xA4", "\xC3\x9F\xC3\x9F.com"}) {
    domains.push_back(d);
  }
  int converted = 0;
  for (const auto& domain : domains) {
    for (const bool strict : {false, true}) {
      const auto icu = detail::domain_to_ascii(domain, strict, 256, false);
      EXPECT_EQ(detail::domain_to_ascii(domain, strict, 256), icu) << show(domain) << (strict ? " strict" : "");
      converted += icu && icu->find("xn--") != std::string::npos;
    }
  }
  EXPECT_GT(converted, 5000);  // most of them are internationalised domains ICU accepts
}

TEST(UrlDomainToAscii, LenientAndStrictForms) {
  EXPECT_EQ(domain_to_ascii("EXAMPLE.com."), "example.com.");
  EXPECT_EQ(domain_to_ascii("a_b..-c-"), "a_b..-c-");  // no STD3 rules, no length or hyphen checks
  EXPECT_EQ(domain_to_ascii("\xEF\xBC\xB0\xEF\xBC\xA1\xEF\xBC\xB9\xE3\x80\x82" "com"), "pay.com");  // full-width
  EXPECT_FALSE(domain_to_ascii(""));
  EXPECT_FALSE(domain_to_ascii("\xC2\xAD"));  // maps to nothing
  EXPECT_FALSE(domain_to_ascii("a b"));
  EXPECT_FALSE(domain_to_ascii("a%41"));
  EXPECT_FALSE(domain_to_ascii("x\xFF"));  // ill-formed UTF-8 is U+FFFD
  EXPECT_FALSE(domain_to_ascii("\xEF\xBF\xBD"));

  EXPECT_EQ(domain_to_ascii("-x.b\xC3\xBC" "cher.de.", true), "-x.xn--bcher-kva.de.");
  EXPECT_FALSE(domain_to_ascii("a_b.com", true));  // STD3 rules
  EXPECT_FALSE(domain_to_ascii("a..b", true));     // empty label
  EXPECT_EQ(domain_to_ascii(std::string(63, 'a') + ".com", true), std::string(63, 'a') + ".com");
  EXPECT_FALSE(domain_to_ascii(std::string(64, 'a') + ".com", true));
  std::string name;
  for (int i = 0; i < 4; ++i) name += std::string(62, 'a') + ".";
  EXPECT_EQ(domain_to_ascii(name.substr(0, 253), true), name.substr(0, 253));
  EXPECT_EQ(domain_to_ascii(name.substr(0, 251) + "a.", true), name.substr(0, 251) + "a.");  // 253 and a root
  EXPECT_FALSE(domain_to_ascii(name.substr(0, 251) + "aa", true));                            // 254
}

TEST(UrlRobustness, IllFormedUtf8IsDecodedWithReplacement) {
  const std::string fffd = "%EF%BF%BD";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://a/\xFF", "http://a/" + fffd},
      {"http://a/?\xC3", "http://a/?" + fffd},
      {"http://a/#\xE2\x82", "http://a/#" + fffd},                          // a cut-off sequence is one U+FFFD
      {"http://a/\xF0\x80\x80\x80", "http://a/" + fffd + fffd + fffd + fffd},  // overlong: four
      {"http://a/\xED\xA0\x80", "http://a/" + fffd + fffd + fffd},           // a surrogate: three
      {"http://a/\xC3\xA4\xFF\xC3\xA4", "http://a/%C3%A4" + fffd + "%C3%A4"},
      {"sc://\xFF/", "sc://" + fffd + "/"},
      {"sc:\x80", "sc:" + fffd},
      {"http://\xFF/", std::nullopt},  // U+FFFD is not allowed in a domain
      {"http://a%FF/", std::nullopt},  // nor after percent-decoding
      {"\xFFhttp://a/", std::nullopt},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse(input);
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, href) << show(input);
  }
  EXPECT_EQ(text::utf8_lossy("a\xF4\x90\x80\x80" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::utf8_lossy("\xF4\x8F\xBF\xBF"), "\xF4\x8F\xBF\xBF");
}

// 1 MiB inputs of each shape that makes the parser or ICU do repeated work end normally with the right result.
TEST(UrlRobustness, MegabyteInputs) {
  const std::size_t mib = std::size_t{1} << 20;
  auto repeat = [mib](std::string_view unit) {
    std::string out;
    while (out.size() < mib) out += unit;
    return out;
  };
  struct Case {
    std::string input;
    bool ok;
    std::size_t href_size;  // 0: not checked
  };
  const Case cases[] = {
      {"http://a/" + repeat("seg/"), true, 9 + mib},
      {"http://a/" + repeat("x/../"), true, 9},
      {"http://a/" + repeat("%2e%2E/"), true, 9},
      {"http://" + repeat("u@") + "h/", true, 0},
      {"http://" + repeat(":@") + "h/", true, 0},
      {"http://" + repeat("a.") + "/", true, 8 + mib},
      {"http://" + repeat("\xC3\xA4.") + "/", true, 0},
      {"http://" + repeat("\xD7\x90.") + "/", true, 0},
      {"http://" + repeat("\xD7\x90.1a.") + "/", false, 0},  // a right-to-left domain with a label breaking the rule
      {"http://" + repeat("\xE4\xB8\x80") + "/", false, 0},  // a label longer than ICU's Punycode limit
      {"http://a" + repeat("\xC2\xAD") + "/", true, 9},
      {"http://" + repeat("%41") + "/", true, 0},
      {"http://" + repeat("1.") + "/", false, 0},
      {"http://0x" + repeat("f") + "/", false, 0},
      {"http://[" + repeat("1:") + "]/", false, 0},
      {"http://a:" + repeat("0") + "/", true, 11},  // port 0
      {repeat("a") + ":x", true, mib + 2},
      {"http://a/?" + repeat("\xFF\""), true, 0},
      {"sc:" + repeat(" x"), true, 3 + mib},
      {repeat(" ") + "http://a/" + repeat("\t\n"), true, 9},
      {repeat("\xFF\xC3"), false, 0},
      {"file:///" + repeat("C:/"), true, 0},
      {"sc://" + repeat("\xE4"), true, 0},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    EXPECT_EQ(url.has_value(), c.ok) << show(c.input.substr(0, 24));
    if (url && c.href_size != 0) {
      EXPECT_EQ(url->href().size(), c.href_size) << show(c.input.substr(0, 24));
    }
  }
}

}  // namespace
}  // namespace corvane::url

namespace corvane::url {
namespace {

TEST(UrlPercentEncode, EachSetEncodesItsOwnCodePoints) {
  const std::string text = "a \"#'<>?^`{}/:;=@[\\]|$%&+,~\x1F\x7F\xC3\xA9";
  const std::string tail = "%1F%7F%C3%A9";
  EXPECT_EQ(percent_encode(text, EncodeSet::C0Control), text.substr(0, text.size() - 4) + tail);
  EXPECT_EQ(percent_encode(text, EncodeSet::Fragment), "a%20%22#'%3C%3E?^%60{}/:;=@[\\]|$%&+,~" + tail);
  EXPECT_EQ(percent_encode(text, EncodeSet::Query), "a%20%22%23'%3C%3E?^`{}/:;=@[\\]|$%&+,~" + tail);
  EXPECT_EQ(percent_encode(text, EncodeSet::SpecialQuery), "a%20%22%23%27%3C%3E?^`{}/:;=@[\\]|$%&+,~" + tail);
  EXPECT_EQ(percent_encode(text, EncodeSet::Path), "a%20%22%23'%3C%3E%3F%5E%60%7B%7D/:;=@[\\]|$%&+,~" + tail);
  EXPECT_EQ(percent_encode(text, EncodeSet::Userinfo),
            "a%20%22%23'%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,~" + tail);
  EXPECT_EQ(percent_encode(text, EncodeSet::Component),
            "a%20%22%23'%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C~" + tail);
}

}  // namespace
}  // namespace corvane::url
