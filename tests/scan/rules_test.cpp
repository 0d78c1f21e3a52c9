#include "scan/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "scan/scan_support.h"

namespace corvane::sprawl {
namespace {

using testing::chars;

constexpr std::string_view kUpperDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kTokenChars = "aB3dE5gH7jK9mN2pQ4sT6vW8yZ0_-x1";
constexpr std::string_view kBase64Chars = "Ab3/dE5+gH7jK9mN2pQ4sT6vW8yZ0";

// (rule id, value) of match_secret, or ("", "") when nothing is found.
std::pair<std::string, std::string> Found(std::string_view text) {
  const auto m = match_secret(text);
  if (!m) return {"", ""};
  return {std::string(m->rule->id), std::string(m->value.view())};
}

struct Case {
  std::string what;
  std::string text;
  std::string rule;   // "" when nothing may be found
  std::string value;  // defaults to the token when empty and a rule is expected
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto [rule, value] = Found(c.text);
    EXPECT_EQ(rule, c.rule) << c.what << ": " << c.text;
    EXPECT_EQ(value, c.value) << c.what << ": " << c.text;
  }
}

TEST(SecretRules, EachVendorPrefixFindsARealShapedTokenAndNotItsNearMiss) {
  const std::string akia = "AKIA" + chars(16, kUpperDigits);
  const std::string asia = "ASIA" + chars(16, kUpperDigits);
  const std::string aws_secret = chars(40, kBase64Chars);
  const std::string ghp = "ghp_" + chars(36);
  const std::string pat = "github_pat_11" + chars(20) + "_" + chars(59);
  const std::string glpat = "glpat-" + chars(20, kTokenChars);
  const std::string xoxb = "xoxb-2401234567-" + chars(24);
  const std::string sk_live = "sk_live_" + chars(24);
  const std::string aiza = "AIza" + chars(35, kTokenChars);
  const std::string ant = "sk-ant-api03-" + chars(80, kTokenChars);
  const std::string proj = "sk-proj-" + chars(48, kTokenChars);
  const std::string sk = "sk-" + chars(48);
  const std::string sg = "SG." + chars(22, kTokenChars) + "." + chars(43, kTokenChars);
  const std::string azure = chars(88, kBase64Chars);
  const std::string npm = "npm_" + chars(36);
  const std::string pw = chars(16);
  ExpectCases({
      {"aws long-term", "key " + akia, "aws_access_key", akia},
      {"aws temporary", "key " + asia, "aws_access_key", asia},
      {"aws 15 characters", "key AKIA" + chars(15, kUpperDigits), "", ""},
      {"aws 17 characters", "key AKIA" + chars(17, kUpperDigits), "", ""},
      {"aws lower case", "key AKIA" + chars(16), "", ""},
      {"aws other prefix", "key AKIB" + chars(16, kUpperDigits), "", ""},
      {"aws secret", "aws_secret_access_key = " + aws_secret, "aws_secret_key", aws_secret},
      {"aws secret, any case, quoted", "AWS_SECRET_ACCESS_KEY: '" + aws_secret + "'", "aws_secret_key", aws_secret},
      {"aws secret 39", "aws_secret_access_key=" + chars(39, kBase64Chars), "", ""},
      {"github personal", ghp, "github_token", ghp},
      {"github oauth", "gho_" + chars(36), "github_token", "gho_" + chars(36)},
      {"github user-to-server", "ghu_" + chars(40), "github_token", "ghu_" + chars(40)},
      {"github server-to-server", "ghs_" + chars(36), "github_token", "ghs_" + chars(36)},
      {"github refresh", "ghr_" + chars(36), "github_token", "ghr_" + chars(36)},
      {"github fine-grained", "token: " + pat, "github_token", pat},
      {"github unknown kind", "ghx_" + chars(36), "", ""},
      {"github 35", "ghp_" + chars(35), "", ""},
      {"github fine-grained 59", "github_pat_" + chars(59), "", ""},
      {"gitlab", "glpat " + glpat, "gitlab_token", glpat},
      {"gitlab 19", "glpat-" + chars(19), "", ""},
      {"slack bot", "SLACK=" + xoxb, "slack_token", xoxb},
      {"slack user", "xoxp-" + chars(12), "slack_token", "xoxp-" + chars(12)},
      {"slack other letter", "xoxc-" + chars(12), "", ""},
      {"slack short", "xoxb-12345", "", ""},
      {"stripe secret", "stripe " + sk_live, "stripe_key", sk_live},
      {"stripe restricted", "rk_live_" + chars(20), "stripe_key", "rk_live_" + chars(20)},
      {"stripe test key", "sk_test_" + chars(24), "", ""},
      {"google", "maps " + aiza, "google_api_key", aiza},
      {"google 34", "AIza" + chars(34), "", ""},
      {"anthropic", "ANTHROPIC_API_KEY " + ant, "anthropic_key", ant},
      {"anthropic 39 is an openai key", "sk-ant-" + chars(39), "openai_key", "sk-ant-" + chars(39)},
      {"openai project", proj, "openai_key", proj},
      {"openai", "OPENAI " + sk, "openai_key", sk},
      {"openai 39", "sk-" + chars(39), "", ""},
      {"sendgrid", sg, "sendgrid_key", sg},
      {"sendgrid 21", "SG." + chars(21) + "." + chars(43), "", ""},
      {"azure", "DefaultEndpointsProtocol=https;AccountKey=" + azure + ";EndpointSuffix=core", "azure_storage_key", azure},
      {"azure 79", "AccountKey=" + chars(79, kBase64Chars), "", ""},
      {"postgres", "postgres://app:s3cr3tPass@db.internal:5432/app", "database_url", "s3cr3tPass"},
      {"mongodb+srv", "mongodb+srv://u:Zq9pLk2w@cluster0", "database_url", "Zq9pLk2w"},
      {"url without password", "postgres://app@db.internal/app", "", ""},
      {"password of 2", "mysql://app:ab@db", "", ""},
      {"other scheme", "https://user:s3cr3tPass@host", "", ""},
      {"npm", "//registry.npmjs.org/:_authToken=" + npm, "npm_token", npm},
      {"npm 35", "npm_" + chars(35), "", ""},
      {"password assignment", "password = " + pw, "password_assignment", pw},
      {"quoted api key", "\"api_key\": \"" + pw + "\"", "password_assignment", pw},
      {"client secret", "CLIENT-SECRET:" + pw, "password_assignment", pw},
      {"value of 7", "password: short12", "", ""},
      {"keyword inside a word", "db_password=" + pw, "", ""},
  });
}

TEST(SecretRules, PrivateKeysFromTheRealToolsAreFoundByTheirBeginLine) {
  struct KeyCase {
    std::string kind;
    bool found;
  };
  for (const KeyCase& c : std::vector<KeyCase>{{"openssh", true},
                                                {"openssh-encrypted", true},  // the begin line alone says nothing
                                                {"pkcs8", true},
                                                {"ec", true},
                                                {"rsa", true},
                                                {"pkcs8-encrypted", false},
                                                {"certificate", false}}) {
    const std::string& text = testing::key(c.kind);
    ASSERT_FALSE(text.empty()) << "the tool failed to make " << c.kind;
    const std::string begin_line = text.substr(0, text.find('\n'));
    const auto [rule, value] = Found(text);
    if (c.found) {
      EXPECT_EQ(rule, "private_key") << c.kind;
      EXPECT_EQ(value, begin_line) << c.kind;
    } else {
      EXPECT_NE(rule, "private_key") << c.kind;
    }
  }
  EXPECT_EQ(Found("-----BEGIN DSA PRIVATE KEY-----").first, "private_key");
  // No placeholder check on the marker, whose value is one repeated dash and letters.
  EXPECT_EQ(Found("x -----BEGIN PRIVATE KEY----- y").second, "-----BEGIN PRIVATE KEY-----");
}

TEST(SecretRules, WordBoundariesAndWhiteSpaceAreUnicodeAware) {
  const std::string akia = "AKIA" + chars(16, kUpperDigits);
  const std::string pw = chars(14);
  ExpectCases({
      {"letters before and after", "key\u00E9" + akia + "\u00E9", "", ""},
      {"Cyrillic letter before", "\u043A\u043B\u044E\u0447" + akia, "", ""},
      {"letter after", akia + "\u00FC", "", ""},
      {"punctuation after a word", "cl\u00E9:" + akia + "\u2013", "aws_access_key", akia},
      {"no-break space is white space", "password =\u00A0" + pw, "password_assignment", pw},
      {"no-break space ends the value", "password=abc\u00A0defghijk", "", ""},
      {"ideographic space", "secret:\u3000" + pw, "password_assignment", pw},
      {"case folding beyond ASCII", "pa\u017Fsword: " + pw, "password_assignment", pw},
      {"non-ASCII letters inside the value", "password: " + pw + "\u00E9\u00E8", "password_assignment",
       pw + "\u00E9\u00E8"},
  });
}

TEST(SecretRules, PriorityAndPlaceholdersDecideWhichRowALineGives) {
  const std::string akia = "AKIA" + chars(16, kUpperDigits);
  const std::string ghp = "ghp_" + chars(36);
  const std::string real = chars(16);
  ExpectCases({
      {"aws before github", akia + " " + ghp, "aws_access_key", akia},
      {"aws after github", ghp + " " + akia, "aws_access_key", akia},
      {"a placeholder lets the next row try", "AKIAIOSFODNN7EXAMPLE " + ghp, "github_token", ghp},
      {"a later match of the same row is not sought", "password=changeme123 password=" + real, "", ""},
      {"the next line is tried", "password: changeme123\npassword: " + real, "password_assignment", real},
      {"settings-only plays no part", "pass: " + real, "password_assignment", real},
      {"the first line decides", "pwd=" + real + "\n" + akia, "password_assignment", real},
      {"carriage return is not part of the value", "secret=" + real + "\r\nx", "password_assignment", real},
      {"the value ends at a comment", "passwd=" + real + "#note", "password_assignment", real},
  });
}

TEST(SecretRules, OnlyTheFirst400LinesOfAtMost4096BytesAreLookedAt) {
  const std::string ghp = "ghp_" + chars(36);
  std::string lines;
  for (int i = 0; i < 399; ++i) lines += "nothing here\n";
  EXPECT_EQ(Found(lines + ghp).first, "github_token");             // line 400
  EXPECT_EQ(Found(lines + "\n" + ghp).first, "");                   // line 401
  EXPECT_EQ(Found(lines + "x\r\n" + ghp).first, "");                // "\r\n" ends a line as well
  const std::string pad4096(4096 - ghp.size() - 1, ' ');
  EXPECT_EQ(Found(pad4096 + " " + ghp).first, "github_token");      // 4,096 bytes
  EXPECT_EQ(Found(pad4096 + "  " + ghp).first, "");                 // 4,097 bytes
  EXPECT_EQ(Found(pad4096 + " " + ghp + "\r\n").first, "github_token");  // "\r" does not count
  EXPECT_EQ(Found(pad4096 + "  " + ghp + "\nsecret=" + chars(12)).first, "password_assignment");
  EXPECT_EQ(Found("").first, "");
  // Invalid UTF-8 is read as U+FFFD: the bad byte is not a word character.
  EXPECT_EQ(Found("key\xFF" + ghp + "\xC3").second, ghp);
}

TEST(SecretRules, MatchingRunsOfLinesGivesTheLineByLineResult) {
  // The pass searches several lines at once; patterns with \s* can reach into the next line, which
  // the line-by-line search never does. Random texts built from the rules' own pieces must give
  // exactly the hits of a plain search of each line by itself.
  const std::vector<std::string> pieces = {
      "AKIA" + chars(16, kUpperDigits), "ghp_" + chars(36), "sk-ant-" + chars(44), "sk-" + chars(41),
      "glpat-" + chars(20), "xoxb-" + chars(11), "AccountKey=" + chars(80, kBase64Chars), "npm_" + chars(36),
      "aws_secret_access_key", "password", "secret", "api-key", "postgres://", "u:", "@", "=", ":", " ", "  ", "\t",
      "\n", "\n", "\r\n", "\n\n", "\"", "'", "#", ",", "\u00A0", "\u00E9", "changeme", "xxxx", chars(8), chars(12),
      chars(40, kBase64Chars), "-----BEGIN PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----",
      std::string(4090, 'q')};
  std::mt19937 random(20240611);
  const auto& set = compiled();
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
    const std::size_t max_lines = round % 4 == 0 ? 3 : SIZE_MAX;

    std::vector<std::tuple<std::size_t, std::size_t, std::string>> expected;
    const std::vector<Line> lines = cut_lines(text, max_lines);
    for (std::size_t l = 0; l < lines.size(); ++l) {
      const std::string line = text.substr(lines[l].begin, lines[l].end - lines[l].begin);
      if (line.size() > kMaxLineBytes) continue;
      for (std::size_t row = 0; row < kRuleCount; ++row) {
        if (row == 14 && round % 2 == 1) continue;
        if (const auto m = set[row].search(line)) {
          expected.emplace_back(l + 1, row, std::string(m->group(RULES[row].group).of(line)));
        }
      }
    }
    std::bitset<kRuleCount> rows;
    rows.set();
    if (round % 2 == 1) rows.reset(14);
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> got;
    each_line_hit(text, max_lines, rows, [&](const LineHit& hit) {
      got.emplace_back(hit.line, hit.row, std::string(hit.value));
      return Verdict::NextRow;
    });
    ASSERT_EQ(got, expected) << "round " << round << ": " << text;
  }
}

TEST(SecretRules, LineNumbersHoldInTextsOfTensOfThousandsOfLines) {
  // Large texts are cut into lines a block at a time: hits on either side of a block's edge, on
  // lines next to over-long ones, and a limit on lines that ends inside a block keep their numbers.
  const std::string ghp = "ghp_" + chars(36);
  const std::string npm = "npm_" + chars(36);
  const std::vector<std::size_t> planted = {1, 4095, 4096, 4097, 4098, 8192, 8193, 12'289, 20'000, 30'001};
  std::vector<std::string> lines(30'001, "");
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n % 7 == 3) lines[n] = "x";
    if (n % 1000 == 17) lines[n] = std::string(kMaxLineBytes + 1, 'q') + " " + npm;  // passed over
  }
  for (std::size_t n : planted) lines[n - 1] = "key=" + ghp + (n % 2 ? "\r" : "");
  lines[4096] = std::string(kMaxLineBytes + 5, ' ') + ghp;  // line 4097 too long after all
  std::string text;
  for (const std::string& l : lines) text += l + "\n";

  for (const std::size_t max_lines : {std::size_t{SIZE_MAX}, std::size_t{8192}, std::size_t{12'289}, std::size_t{5}}) {
    std::vector<std::size_t> expected;
    for (std::size_t n : planted) {
      if (n != 4097 && n <= max_lines) expected.push_back(n);
    }
    std::vector<std::size_t> got;
    each_line_hit(text, max_lines, std::bitset<kRuleCount>().set(), [&](const LineHit& hit) {
      EXPECT_EQ(hit.value, ghp) << hit.line;
      got.push_back(hit.line);
      return Verdict::Taken;
    });
    EXPECT_EQ(got, expected) << max_lines;
  }
}

TEST(SecretRules, TakenAndStopEndTheLineAndThePass) {
  const std::string text = "AKIA" + chars(16, kUpperDigits) + " ghp_" + chars(36) + "\nghp_" + chars(36) + "\nsecret=" +
                           chars(12);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  each_line_hit(text, SIZE_MAX, std::bitset<kRuleCount>().set(), [&](const LineHit& hit) {
    seen.emplace_back(hit.line, hit.row);
    if (hit.line == 1) return Verdict::Taken;
    return Verdict::Stop;
  });
  // Line 1 is done after its first row; line 2's only row stops the pass before line 3.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {2, 3}}));
}

TEST(SecretRules, PlaceholderValues) {
  struct P {
    std::string value;
    bool placeholder;
  };
  for (const P& p : std::vector<P>{
           {"", true},
           {"aaaaaaaaaa", true},
           {"\u00E9\u00E9\u00E9", true},
           {"x", true},
           {"Example-Key-123", true},
           {"CHANGEME99", true},
           {"my_change_me", true},
           {"<password>", true},
           {"a>b", true},
           {"${DB_PASS}", true},
           {"{{secret}}", true},
           {"abXXXXcd", true},
           {"ab****cd", true},
           {"my-placeholder", true},
           {"Password123!", true},
           {"process.env.DB", true},
           {"os.environ[x]", true},
           {"getenv(\"x\")", true},
           {"env(DB_PASS)", true},
           {"dummyvalue", true},
           {"secret_here", true},
           {"REDACTED", true},
           {"todo-later", true},
           {"nonexistent", true},  // holds "none": the words count anywhere in the value
           {"nullable1", true},
           {"undefined", true},
           {"construe", true},  // holds "true"
           {"False", true},
           {"your_key", true},
           {"your-key", true},
           {"Zq9pLk2wR7", false},
           {"ab", false},
           {"aaaaaaaab", false},
           {"xxx-yyy", false},
           {"\u00E9\u00E8", false},
       }) {
    EXPECT_EQ(placeholder(p.value), p.placeholder) << p.value;
  }
}

TEST(SecretRules, MaskShowsTwoOrFourCharactersAndTheCount) {
  struct M {
    std::string value;
    std::string preview;
  };
  for (const M& m : std::vector<M>{
           {"abcdefghijklmnop", "abcd\u2026 (16 characters)"},
           {"abc", "ab\u2026 (3 characters)"},
           {"a", "a\u2026 (1 characters)"},
           {"", "\u2026 (0 characters)"},
           {"abcdefghijkl", "ab\u2026 (12 characters)"},
           {"abcdefghijklm", "abcd\u2026 (13 characters)"},
           {"\u00E9t\u00E9\U0001F511x", "\u00E9t\u2026 (5 characters)"},  // characters, not bytes
           {"\u00E9\u00E8\u00EA\u00EB\u00E9\u00E8\u00EA\u00EB\u00E9\u00E8\u00EA\u00EB\u00E9", "\u00E9\u00E8\u00EA\u00EB\u2026 (13 characters)"},
       }) {
    EXPECT_EQ(mask(m.value), m.preview) << m.value;
  }
}

TEST(SecretRules, CandidateAndSettingsFileNames) {
  struct N {
    std::string path;
    bool candidate;
    bool settings;
  };
  for (const N& n : std::vector<N>{
           {"/h/Notes.TXT", true, true},
           {"/h/.env.local", true, true},
           {"/h/.env", true, true},
           {"/h/id_ed25519", true, false},
           {"/h/id_ed25519.pub", true, false},
           {"/h/README", false, false},
           {"/h/photo.jpg", false, false},
           {"/h/app.json", true, true},
           {"/h/notes.txt", true, true},
           {"/h/.env.production", true, true},
           {"/h/deploy.sh", true, false},
           {"/h/notes.md", true, false},
           {"/h/config", true, false},  // a candidate, but no settings file
           {"/h/CONFIG", true, false},
           {"/h/.netrc", true, true},
           {"/h/.npmrc", true, true},
           {"/h/.git-credentials", true, true},
           {"/h/credentials", true, true},
           {"/h/prod.env", true, true},
           {"/h/app.local.env", true, true},
           {"/h/main.tf", true, false},
           {"/h/prod.tfvars", true, true},
           {"/h/server.KEY", true, false},
           {"/h/.txt", false, false},  // a leading dot starts no extension
           {"/h/archive.txt.gz", false, false},
           {"/h/caf\xE9.txt", true, true},
           {"/h/folder/", false, false},
           {"notes.ipynb", true, false},
       }) {
    EXPECT_EQ(candidate(n.path), n.candidate) << n.path;
    EXPECT_EQ(settings_like(n.path), n.settings) << n.path;
  }
}

TEST(SecretRules, TheCompiledSetIsSharedByConcurrentCallers) {
  const std::vector<std::string> texts = {"AKIA" + chars(16, kUpperDigits), "password: " + chars(10),
                                          "nothing", "sk-ant-" + chars(50)};
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& t : texts) expected.push_back(Found(t));
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_EQ(&compiled(), &compiled());
      for (int i = 0; i < 500; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + t) % texts.size();
        if (Found(texts[k]) != expected[k]) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace corvane::sprawl
