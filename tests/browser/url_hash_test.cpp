/*
 * Checks how a web address is turned into host and path expressions and how these are hashed.
 * Three tests take their cases from data files, which two small helpers split into lines and
 * tab-separated fields; the others keep their cases in the code. Expressions and hashes are
 * parallel lists, so entry i of one belongs to entry i of the other, and a test can look up the
 * expected hash by its expression.
 */
#include "browser/url_hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace corvane::url_hash {
namespace {

std::vector<std::string> lines_of(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/url-hash/" + name);
  // A missing file is recorded as a failure and gives an empty list.
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Keeps empty fields: "a\t" gives "a" and "", and a line without a tab gives one field.
  for (std::size_t at; (at = line.find('\t', start)) != std::string::npos; start = at + 1) {
    out.push_back(line.substr(start, at - start));
  }
  out.push_back(line.substr(start));
  return out;
}

// \t \r \n \xNN as written in the data files.
std::string unescape_c(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[i + 1];
      if (c == 't' || c == 'r' || c == 'n') {
        out += c == 't' ? '\t' : c == 'r' ? '\r' : '\n';
        ++i;
        continue;
      }
      // Both hex digits must lie within the string; a shorter ending is copied as written.
      if (c == 'x' && i + 3 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
        // Together with the loop's own step this skips four characters, so "\x41" becomes the
        // single byte "A".
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

TEST(UrlHash, PublishedCanonicalisationCases) {
  const std::vector<std::string> lines = lines_of("canonical.tsv");
  // The fixed count makes a shortened data file fail instead of quietly testing less.
  ASSERT_EQ(lines.size(), 33u);
  int departures = 0;
  for (const std::string& line : lines) {
    const std::vector<std::string> f = fields(line);
    ASSERT_GE(f.size(), 3u) << line;
    const std::string input = unescape_c(f[0]);
    const std::vector<std::string> got = expressions(input);
    // The second field is the expected first expression, or "-" when the address must give none.
    if (f[1] == "-") {
      EXPECT_TRUE(got.empty()) << input;
    } else {
      ASSERT_FALSE(got.empty()) << input;
      EXPECT_EQ(got.front(), f[1]) << input;
    }
    if (f.size() > 3 && f[3].starts_with("departs")) ++departures;
  }
  EXPECT_EQ(departures, 8);
}

TEST(UrlHash, WorkedExpressionLists) {
  std::vector<std::pair<std::string, std::vector<std::string>>> cases;
  for (const std::string& line : lines_of("expressions.txt")) {
    // A line starting with "> " opens a case with its address; the lines after it are the expected
    // expressions in order.
    if (line.starts_with("> ")) {
      cases.push_back({line.substr(2), {}});
    } else {
      ASSERT_FALSE(cases.empty());
      cases.back().second.push_back(line);
    }
  }
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& [address, want] : cases) EXPECT_EQ(expressions(address), want) << address;
}

TEST(UrlHash, HashesMatchAnIndependentTool) {
  std::map<std::string, std::string> known;
  for (const std::string& line : lines_of("hashes.tsv")) {
    const std::vector<std::string> f = fields(line);
    ASSERT_EQ(f.size(), 2u);
    known[f[0]] = f[1];
  }
  const std::vector<std::string> exprs = expressions("http://a.b.c/1/2.html?param=1");
  const std::vector<std::string> got = hashes("http://a.b.c/1/2.html?param=1");
  ASSERT_EQ(got.size(), exprs.size());
  int checked = 0;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // Base64 of 32 bytes is 44 characters: ten full groups of three and a last group of two, which
    // adds one "=".
    EXPECT_EQ(got[i].size(), 44u);
    EXPECT_TRUE(got[i].ends_with('='));
    if (const auto it = known.find(exprs[i]); it != known.end()) {
      EXPECT_EQ(got[i], it->second) << exprs[i];
      ++checked;
    }
  }
  // Expressions missing from the file are skipped above, so this count proves that the comparisons
  // really took place.
  EXPECT_EQ(checked, 3);  // a.b.c/1/2.html?param=1, a.b.c/, b.c/1/
  for (const char* address : {"http://1.2.3.4/1/", "http://www.google.com/", "http://host/%2525", "http://3279880203/blah",
                              "http://x.y.a.b.c.d.e.f.g/1/2.html?x=1"}) {
    const std::vector<std::string> e = expressions(address);
    const std::vector<std::string> h = hashes(address);
    ASSERT_EQ(e.size(), h.size()) << address;
    bool found = false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (const auto it = known.find(e[i]); it != known.end()) {
        EXPECT_EQ(h[i], it->second) << e[i];
        found = true;
      }
    }
    EXPECT_TRUE(found) << address;
  }
}

TEST(UrlHash, Edges) {
  // 63 + 1 + 63 + 1 + 61 makes 189 characters; another label of 63 and its dot bring the host to
  // 253.
  const std::string d = std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  const std::string host253 = std::string(63, 'a') + "." + d;
  ASSERT_EQ(host253.size(), 253u);
  const std::string two = std::string(63, 'c') + "." + std::string(61, 'd');
  struct Case {
    std::string address;
    std::vector<std::string> want;
  };
  // The full host is followed by at most four shorter ones, cut from its last five labels down to
  // two; IP addresses get none. For each host come the path with its query, the path without it,
  // then "/" and up to three deeper folders. A closing dot is removed before the length check, so
  // 253 characters plus a dot pass while 254 give an empty list.
  const std::vector<Case> cases = {
      {"ftp://a.b/", {}},
      {"not a url", {}},
      {"http://a.b", {"a.b/"}},
      {"http://a.b?", {"a.b/"}},
      {"ht\ttp://a.b/\t?\r\n", {"a.b/"}},
      {"http://a.b/x??y", {"a.b/x?y", "a.b/x", "a.b/"}},  // a query starting with "?" loses it
      {"http://192.168.0.1/1/2", {"192.168.0.1/1/2", "192.168.0.1/", "192.168.0.1/1/"}},
      {"http://[::1]/a/b", {"[::1]/a/b", "[::1]/", "[::1]/a/"}},
      {"http://a.b/%2541", {"a.b/A", "a.b/"}},
      {"http://a.b/x%7f%00#y", {"a.b/x%7F%00", "a.b/"}},
      {"http://a.b/%252e%252e/c/", {"a.b/c/", "a.b/"}},  // dot segments that appear only once unescaped
      {"http://a.b/c/%252e%252e/d", {"a.b/d", "a.b/"}},
      // The parser's path is "/x/%252e": it does not end in "/." until unescaped, so no "/" is added
      // ("a.b/x/" if the unescaped path decided).
      {"http://a.b/x/%252e", {"a.b/x", "a.b/"}},
      {"http://a.b/1/2/3/4/5/6/7/8?q",
       {"a.b/1/2/3/4/5/6/7/8?q", "a.b/1/2/3/4/5/6/7/8", "a.b/", "a.b/1/", "a.b/1/2/", "a.b/1/2/3/"}},
      {"http://x.y.a.b.c.d.e.f.g/", {"x.y.a.b.c.d.e.f.g/", "c.d.e.f.g/", "d.e.f.g/", "e.f.g/", "f.g/"}},
      {"http://" + host253 + "/", {host253 + "/", d + "/", two + "/"}},
      {"http://" + host253 + "./", {host253 + "/", d + "/", two + "/"}},
      {"http://" + host253 + "e/", {}},
      {"http://.../", {}},
  };
  for (const Case& c : cases) {
    const std::string address = unescape_c(c.address);
    EXPECT_EQ(expressions(address), c.want) << c.address;
    const std::vector<std::string> h = hashes(address);
    EXPECT_EQ(h.size(), c.want.size()) << c.address;
  }
}

TEST(UrlHash, UnescapeAndEscape) {
  EXPECT_EQ(unescape_repeatedly("%2525252525252525"), "%");    // 8 passes
  EXPECT_EQ(unescape_repeatedly("%252525252525252525"), "%25");  // a 9th would be needed
  EXPECT_EQ(unescape_repeatedly("%4%41%g1%"), "J%g1%");  // "%4" + "A" decodes again
  EXPECT_EQ(unescape_repeatedly("%2541"), "A");
  // The explicit length of 9 keeps the final zero byte, where the constructor would otherwise
  // stop.
  EXPECT_EQ(escape_special(std::string("a b#%~\x7f\x80\x00", 9)), "a%20b%23%25~%7F%80%00");
}

}  // namespace
}  // namespace corvane::url_hash
