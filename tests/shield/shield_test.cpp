#include "shield/shield.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "host/origins.h"
#include "scan/rules.h"

namespace corvane::shield {
namespace {

using namespace std::string_literals;

// --- Classification -------------------------------------------------------------------------------

constexpr const char* kNone = "";

struct ClassifyCase {
  const char* why;
  std::string text;
  const char* kind;  // kNone: no finding
  const char* preview = nullptr;  // checked when given
};

// Each row of the classification table with a text that gives it and a near miss that must not.
TEST(Classify, RecognisesEachKindAndRefusesItsNearMisses) {
  const std::string eth = "0x52908400098527886E0F7030069857D2E4169EE7";
  const std::string eth2 = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";
  const std::string phrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";
  const ClassifyCase cases[] = {
      // Secret rules come first and keep their own kind, label and severity.
      {"an AWS key in a sentence", "key: AKIAIOSFODNN7REALKEY here", "aws_access_key", "AKIA\u2026 (20 characters)"},
      {"a private key shows no value", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n", "private_key", "private key"},
      {"a rule's placeholder value is no secret", "AKIAIOSFODNN7EXAMPLE", kNone},
      // Sign-in tokens.
      {"a JWT", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "jwt", "eyJh\u2026 (92 characters)"},
      {"a JWT whose signature is too short", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNry", kNone},
      // Recovery phrases.
      {"twelve plain words", phrase, "recovery_phrase", "12 words"},
      {"fifteen words over two lines", phrase + "\nactor actress actual", "recovery_phrase", "15 words"},
      {"thirteen words", phrase + " acid", kNone},
      {"a stop word among them", "abandon ability able about above absent absorb abstract absurd abuse access have",
       kNone},
      {"one capital letter", "Abandon ability able about above absent absorb abstract absurd abuse access accident",
       kNone},
      {"a nine-letter word", "abandon ability able about above absent absorb abstract absurd abuse access accidents",
       kNone},
      // Wallet addresses must be the whole trimmed text.
      {"Ethereum with blanks around", "  " + eth + "\n", "eth_address", "0x5290\u20269EE7"},
      {"two Ethereum addresses on two lines", eth + "\n" + eth2, kNone},
      {"Ethereum one digit short", eth.substr(0, 41), kNone},
      {"Bitcoin legacy", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT", "btc_address", "1BoatS\u2026tpyT"},
      {"Bitcoin bech32", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", "btc_address", "bc1qar\u20265mdq"},
      {"TRON", "TJCnKsPa7y5okkXvQAidZBzqx3QyQ6sxMW", "tron_address", "TJCnKs\u2026sxMW"},
      {"Solana with digits and both cases", "7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV", "sol_address",
       "7EcDhS\u2026FLtV"},
      {"Solana-shaped letters only falls through", "abcdefghijkmnopqrstuvwxyzABCDEFGH", kNone},
      // Payment cards.
      {"a card in groups inside a sentence", "Pay to 4111 1111 1111 1111 today", "card_number", "\u2022\u2022\u2022\u2022 1111"},
      {"a card failing Luhn", "Pay to 4111 1111 1111 1112 today", kNone},
      {"a 16-digit card from 2720", "2720000000000005", "card_number", "\u2022\u2022\u2022\u2022 0005"},
      {"16 digits from 2721 pass Luhn but no issuer", "2721000000000004", kNone},
      {"seventeen fours", std::string(17, '4'), kNone},
      {"an American Express number", "card 3782-822463-10005.", "card_number", "\u2022\u2022\u2022\u2022 0005"},
      {"a failing candidate lets a later one through", "4111111111111112 and 6011111111111117", "card_number",
       "\u2022\u2022\u2022\u2022 1117"},
      // IBANs.
      {"an IBAN in small letters with spaces", "gb82 west 1234 5698 7654 32", "iban", "GB82\u2026 5432"},
      {"the same IBAN with one digit changed", "gb82 west 1234 5698 7654 33", kNone},
      // Social Security numbers.
      {"an SSN", " 123-45-6789 ", "ssn", "\u2022\u2022\u2022-\u2022\u2022-\u2022\u2022\u2022\u2022"},
      {"area 666", "666-12-3456", kNone},
      {"area 9xx", "900-12-3456", kNone},
      {"area 000", "000-12-3456", kNone},
      {"group 00", "123-00-4567", kNone},
      {"serial 0000", "123-45-0000", kNone},
      {"Arabic-Indic digits", "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", kNone},
      // Password-like texts.
      {"a password", "Tr0ub4dor&3x", "password", "Tr\u2026 (12 characters)"},
      {"a symbol outside ASCII counts", "Tr0ub4dor\u20ac3x", "password"},
      {"ideographic spaces around", "\u3000Tr0ub4dor&3x\u2029", "password", "Tr\u2026 (12 characters)"},
      {"a no-break space inside", "Tr0ub4dor\u00a0&3x", kNone},
      {"no capital", "tr0ub4dor&3x", kNone},
      {"a space inside", "Tr0ub4 dor&3x", kNone},
      {"only - . _ as symbols", "Tr0ub4dor_3x.", kNone},
      {"an e-mail address", "Alice.Smith9!@example.com", kNone},
      {"an @ before a domain that ends in a dot", "Alice9!@example.", "password"},
      {"a path", "/Tr0ub4dor&3x", kNone},
      {"a home path", "~Tr0ub4dor&3x", kNone},
      {"a link", "https://Tr0ub4dor&3x", kNone},
      {"too short", "Tr0ub4d&3", kNone},
      {"64 characters", "Aa1!" + std::string(60, 'x'), "password"},
      {"65 characters", "Aa1!" + std::string(61, 'x'), kNone},
      // Nothing to see.
      {"prose", "Meet me at the station at five, bring the tickets.", kNone},
      {"only white space", " \n\t\u3000 \r\n", kNone},
      {"empty", "", kNone},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<Finding> f = classify(c.text);
    if (std::string_view(c.kind).empty()) {
      EXPECT_FALSE(f.has_value()) << (f ? f->kind : "");
      continue;
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, c.kind);
    if (c.preview) {
      EXPECT_EQ(f->preview, c.preview);
    }
    EXPECT_EQ(f->digest, digest(c.text));
    EXPECT_FALSE(f->link.has_value());
  }
}

// Category, label and severity travel with the kind; the rule rows keep their own.
TEST(Classify, GivesEachKindItsCategoryLabelAndSeverity) {
  struct Row {
    std::string text;
    const char* category;
    const char* label;
    const char* severity;
  };
  const Row rows[] = {
      {"AKIAIOSFODNN7REALKEY", "secret", "AWS access key", "high"},
      {"AIzaSyA1234567890abcdefghijklmnopqrstuv", "secret", "Google API key", "medium"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U", "secret",
       "Sign-in token (JWT)", "high"},
      {"abandon ability able about above absent absorb abstract absurd abuse access accident", "crypto",
       "Wallet recovery phrase", "critical"},
      {"TJCnKsPa7y5okkXvQAidZBzqx3QyQ6sxMW", "crypto", "Crypto wallet address", "low"},
      {"4111111111111111", "payment", "Payment card number", "high"},
      {"GB82WEST12345698765432", "payment", "Bank account number (IBAN)", "low"},
      {"123-45-6789", "identity", "Social Security number", "high"},
      {"Tr0ub4dor&3x", "secret", "Looks like a password", "medium"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::optional<Finding> f = classify(r.text);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->category, r.category);
    EXPECT_EQ(f->label, r.label);
    EXPECT_EQ(f->severity, r.severity);
  }
}

// The first check that holds decides, in the table's order.
TEST(Classify, TheEarlierCheckWins) {
  // A card number next to an AWS key: the secret rule.
  EXPECT_EQ(classify("AKIAIOSFODNN7REALKEY 4111111111111111")->kind, "aws_access_key");
  // A password-looking text that holds a card number: the card.
  EXPECT_EQ(classify("Xy!4111111111111111")->kind, "card_number");
  // A sign-in token next to a card number: the token.
  EXPECT_EQ(classify("4111111111111111 eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U")
                ->kind,
            "jwt");
}

TEST(Classify, StopsAtEightKibibytes) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  const std::string at_limit = key + std::string(kMaxClassifiedBytes - key.size(), 'A');
  ASSERT_EQ(at_limit.size(), 8192u);
  ASSERT_TRUE(classify(at_limit).has_value());
  EXPECT_EQ(classify(at_limit)->kind, "private_key");
  EXPECT_FALSE(classify(at_limit + "A").has_value());
  // The limit counts the text as received, white space included.
  EXPECT_FALSE(classify("Tr0ub4dor&3x" + std::string(kMaxClassifiedBytes, ' ')).has_value());
}

TEST(Classify, BytesThatAreNotUtf8DoNotHideOrBreakAFinding) {
  const std::string text = "\xff\xfe 4111 1111 1111 1111 \xc3";
  const std::optional<Finding> f = classify(text);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, "card_number");
  EXPECT_EQ(f->digest, digest(text));
}

// The digest is the first 16 hexadecimal digits of sha256sum over the text exactly as received.
TEST(Digest, IsTheStartOfSha256sumOverTheTextAsReceived) {
  const std::string texts[] = {"", "Tr0ub4dor&3x", "Tr0ub4dor&3x\n", "gb82 west 1234 5698 7654 32",
                               std::string(5000, 'z'), "\xff\x00\x01"s};
  std::set<std::string> seen;
  for (const std::string& t : texts) {
    const std::optional<std::string> out =
        platform::run_with_input("sha256sum", {}, std::string_view(t), std::chrono::seconds(10));
    ASSERT_TRUE(out.has_value()) << "sha256sum";
    EXPECT_EQ(digest(t), out->substr(0, 16));
    EXPECT_EQ(digest(t).size(), 16u);
    seen.insert(digest(t));
  }
  EXPECT_EQ(seen.size(), std::size(texts));
  // With and without a trailing line break: the same kind, two digests.
  const auto plain = classify("Tr0ub4dor&3x"), broken = classify("Tr0ub4dor&3x\n");
  ASSERT_TRUE(plain && broken);
  EXPECT_EQ(plain->kind, broken->kind);
  EXPECT_NE(plain->digest, broken->digest);
}

TEST(Validators, AnswerOnTheirOwn) {
  EXPECT_EQ(card_number("x 5555-5555-5555-4444 y"), "5555555555554444");
  EXPECT_EQ(card_number("2221000000000009"), "2221000000000009");  // the lower end of the 2-series
  EXPECT_FALSE(card_number("2220999999999991").has_value());
  EXPECT_FALSE(card_number("41111111111111111111").has_value());  // 20 digits: no candidate
  EXPECT_EQ(iban(" de89 3704 0044 0532 0130 00\n"), "DE89370400440532013000");
  EXPECT_FALSE(iban("DE89 3704 0044 0532 0130 00 extra").has_value());
  EXPECT_FALSE(iban("D189370400440532013000").has_value());
  EXPECT_TRUE(ssn("\t078-05-1120\n"));
  EXPECT_FALSE(ssn("078-05-1120 x"));
  std::string words;
  for (int i = 0; i < 24; ++i) words += "zoo\u3000";
  EXPECT_TRUE(recovery_phrase(words));  // 24 words; any Unicode white space parts them
  EXPECT_FALSE(recovery_phrase(words + "zoo"));
  EXPECT_TRUE(password_like("  Tr0ub4dor&3x  "));
  EXPECT_FALSE(password_like("Tr0ub4dor&3x\\"));
  EXPECT_FALSE(password_like("www.Tr0ub4dor&3x"));
}

TEST(Regex, EveryPatternCompilesAndAThreadRaceCompilesOnce) {
  RegexSlot slot;
  std::vector<const Regex*> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = &regex(slot, "^a+$"); });
  }
  for (std::thread& t : threads) t.join();
  for (const Regex* r : got) EXPECT_EQ(r, got[0]);
  EXPECT_TRUE(got[0]->search("aaa").has_value());
  EXPECT_FALSE(got[0]->search("aaa\n").has_value());  // "$" is the very end only
  // Every fixed pattern compiles (a failure would end this test run with "valid pattern").
  ASSERT_EQ(patterns().size(), 7u);
  for (std::string_view p : patterns()) EXPECT_FALSE(Regex(p).search("no match here").has_value()) << p;
  for (const sprawl::Rule& rule : sprawl::RULES) Regex{rule.pattern};
}

TEST(RegexDeathTest, APatternThatDoesNotCompileEndsTheProgram) {
  EXPECT_DEATH(Regex("(unclosed"), "valid pattern");
}

// --- Records --------------------------------------------------------------------------------------

TEST(Records, DirectWritersKeepDeclarationOrderAndLeaveAbsentLinkOut) {
  Finding f{"payment", "card_number", "Payment card number", "high", "\u2022\u2022\u2022\u2022 1111",
            "0123456789abcdef", std::nullopt};
  EXPECT_EQ(json::compact(to_json(f)),
            R"({"category":"payment","kind":"card_number","label":"Payment card number","severity":"high",)"
            R"("preview":"•••• 1111","digest":"0123456789abcdef"})");
  f.category = "link";
  f.link = LinkReport{"ok", "a.example", "a.example", {}};
  EXPECT_EQ(json::compact(to_json(f)),
            R"({"category":"link","kind":"card_number","label":"Payment card number","severity":"high",)"
            R"("preview":"•••• 1111","digest":"0123456789abcdef",)"
            R"("link":{"verdict":"ok","host":"a.example","domain":"a.example","reasons":[]}})");
  const LinkReport two{"dangerous", "h\"x", "d", {"one", "two"}};
  EXPECT_EQ(json::compact(to_json(two)),
            R"({"verdict":"dangerous","host":"h\"x","domain":"d","reasons":["one","two"]})");
}

TEST(Records, ValueWritersComeOutSortedAndLeaveAbsentLinkOut) {
  Finding f{"secret", "password", "Looks like a password", "medium", "Tr\u2026 (12 characters)", "", std::nullopt};
  EXPECT_EQ(json::compact(to_value(f)),
            R"({"category":"secret","digest":"","kind":"password","label":"Looks like a password",)"
            R"j("preview":"Tr… (12 characters)","severity":"medium"})j");
  f.link = LinkReport{"suspicious", "bit.ly", "bit.ly", {}};
  EXPECT_EQ(json::compact(to_value(f)),
            R"({"category":"secret","digest":"","kind":"password","label":"Looks like a password",)"
            R"("link":{"domain":"bit.ly","host":"bit.ly","reasons":[],"verdict":"suspicious"},)"
            R"j("preview":"Tr… (12 characters)","severity":"medium"})j");
}

// --- Link check -----------------------------------------------------------------------------------

constexpr const char* kRunsCode = "Runs code instead of opening a page";
constexpr const char* kRawIp = "Uses a raw IP address instead of a site name";
constexpr const char* kUserName = "Hides the real site behind a user name (text before @)";
constexpr const char* kPunycode = "Uses look-alike international letters (punycode)";
constexpr const char* kShortened = "Shortened link: the real destination is hidden";
constexpr const char* kPlainSignIn = "Sign-in page without encryption (http)";
constexpr const char* kSubDomains = "Unusually many sub-domains";
constexpr const char* kHyphens = "Many hyphens in the site name";

struct LinkCase {
  const char* link;
  const char* verdict;
  const char* host;
  std::vector<std::string> reasons;
};

// Each reason with a link that gives it and one that just misses it.
TEST(CheckLink, GivesEachReasonAndNoMore) {
  const LinkCase cases[] = {
      {"JaVaScript:alert(1)", "dangerous", "", {kRunsCode}},
      {" data:text/html,<b>x</b>\n", "dangerous", "", {kRunsCode}},
      {"VBSCRIPT:msgbox", "dangerous", "", {kRunsCode}},
      {"https://example.com/javascript:x", "ok", "example.com", {}},
      {"http://0x7f.1/login", "dangerous", "127.0.0.1", {kRawIp, kPlainSignIn}},
      {"http://3232235777/", "dangerous", "192.168.1.1", {kRawIp}},
      {"https://[0:0::1]/", "dangerous", "[::1]", {kRawIp}},
      {"https://1.2.3.example/", "ok", "1.2.3.example", {}},
      {"https://paypal.com@evil.tk", "dangerous", "evil.tk", {kUserName, "Uses the .tk ending, common in scams"}},
      {"https://paypal.com\\@evil.tk", "dangerous", "paypal.com", {kUserName}},
      {"https://@x.com/", "dangerous", "x.com", {kUserName}},
      {"https://x.com:@y.com/", "dangerous", "y.com", {kUserName}},
      {"https://x.com/a@b", "ok", "x.com", {}},
      {"https://xn--l-7sba6dbr.com/", "dangerous", "xn--l-7sba6dbr.com", {kPunycode, kHyphens}},
      {"https://\u0440\u0430\u0443\u0440\u0430l.com/", "dangerous", "xn--l-7sba6dbr.com", {kPunycode, kHyphens}},
      {"https://axn--b.com/", "ok", "axn--b.com", {}},
      {"https://paypal.secure-login.example/", "dangerous", "paypal.secure-login.example",
       {"Mentions paypal but is not an official paypal site"}},
      {"https://securepaypal.example/", "dangerous", "securepaypal.example",
       {"Mentions paypal but is not an official paypal site"}},
      {"https://paypa1-secure.tk/", "dangerous", "paypa1-secure.tk",
       {"Imitates paypal with look-alike characters", "Uses the .tk ending, common in scams"}},
      {"https://rnicrosoft.example/", "dangerous", "rnicrosoft.example",
       {"Imitates microsoft with look-alike characters"}},
      {"https://paypalsupporter.example/", "ok", "paypalsupporter.example", {}},
      {"https://www.paypal.com/signin", "ok", "www.paypal.com", {}},
      {"https://www.paypal.com./", "ok", "www.paypal.com.", {}},
      {"https://paypal.com.evil.example/", "dangerous", "paypal.com.evil.example",
       {"Mentions paypal but is not an official paypal site"}},
      {"https://outlook.office.com/", "ok", "outlook.office.com", {}},
      {"https://apple.github.io/", "dangerous", "apple.github.io", {"Mentions apple but is not an official apple site"}},
      {"https://hsbc.co.uk.login.example/", "dangerous", "hsbc.co.uk.login.example",
       {"Mentions hsbc but is not an official hsbc site", kSubDomains}},
      {"https://sbi.example/", "ok", "sbi.example", {}},
      {"https://files.zip/", "suspicious", "files.zip", {"Uses the .zip ending, common in scams"}},
      {"https://files.zip./", "ok", "files.zip.", {}},
      {"https://zip.example/", "ok", "zip.example", {}},
      {"https://bit.ly/x", "suspicious", "bit.ly", {kShortened}},
      {"https://a.bit.ly/x", "ok", "a.bit.ly", {}},
      {"http://shop.example/account/", "suspicious", "shop.example", {kPlainSignIn}},
      {"http://login.example/", "suspicious", "login.example", {kPlainSignIn}},
      {"http://shop.example/a/%2e%2E/LogIn", "suspicious", "shop.example", {kPlainSignIn}},
      {"http://shop.example/?login", "ok", "shop.example", {}},
      {"https://shop.example/account/", "ok", "shop.example", {}},
      {"www.login-x.com", "ok", "www.login-x.com", {}},
      {"https://a.b.c.d.e/", "suspicious", "a.b.c.d.e", {kSubDomains}},
      {"https://a.b.c.d/", "ok", "a.b.c.d", {}},
      {"https://a.b.c.d./", "suspicious", "a.b.c.d.", {kSubDomains}},
      {"https://a-b-c-d.example/", "suspicious", "a-b-c-d.example", {kHyphens}},
      {"https://a-b-c.example/", "ok", "a-b-c.example", {}},
      {"HTTPS://Example.COM/Path", "ok", "example.com", {}},
      {"https://%70aypal.com/", "ok", "paypal.com", {}},
      {"https://%70aypal.example/", "dangerous", "paypal.example", {"Mentions paypal but is not an official paypal site"}},
      {"https://\uff30\uff21\uff39\uff30\uff21\uff2c.com.evil.tk/", "dangerous", "paypal.com.evil.tk",
       {"Mentions paypal but is not an official paypal site", "Uses the .tk ending, common in scams"}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.link);
    const std::optional<LinkReport> r = check_link(c.link);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->verdict, c.verdict);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->reasons, c.reasons);
    EXPECT_EQ(r->domain, std::string_view(c.host).empty() ? "" : registrable(c.host));
  }
}

TEST(CheckLink, TextsThatAreNoJudgeableLinkGiveNoReport) {
  const std::string too_long = "https://example.com/" + std::string(kMaxLinkBytes, 'a');
  for (const std::string& text :
       {"see https://x.com"s, "example.com"s, "ftp://example.com/"s, "mailto:a@example.com"s, ""s, "   "s,
        "https://exa mple.com/"s, "https://example.com/\u00a0x"s, "https://"s, "https://exa%00mple.com/"s,
        "https://foo.0x10/"s, "https://999.1.1.1/"s, "https://example.com:99999/"s, too_long}) {
    EXPECT_FALSE(check_link(text).has_value()) << text;
  }
  // 4,096 bytes is still a link.
  const std::string at_limit = "https://example.com/" + std::string(kMaxLinkBytes - 20, 'a');
  EXPECT_TRUE(check_link(at_limit).has_value());
}

TEST(CheckLink, WwwLinksAreJudgedAsHttps) {
  const auto r = check_link("www.example.com/login");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->verdict, "ok");
  const auto plain = check_link("http://www.example.com/login");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->reasons, std::vector<std::string>{kPlainSignIn});
}

TEST(CheckLink, TheFirstBrandRowAndTokenWinAndOfficialRowsAreSkipped) {
  // On an official Apple domain, Apple is no reason; a later brand in the table still is.
  EXPECT_EQ(check_link("https://netflix.apple.com/")->reasons,
            std::vector<std::string>{"Mentions netflix but is not an official netflix site"});
  // Two brands in one host: the earlier row speaks, once.
  EXPECT_EQ(check_link("https://netflix-paypal.example/")->reasons,
            std::vector<std::string>{"Mentions paypal but is not an official paypal site"});
}

TEST(LinkHelpers, RegistrableDomain) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b.example.co.uk", "example.co.uk"}, {"a.b.example.com", "example.com"}, {"example.com.", "example.com"},
      {"a.b.example.com.au", "example.com.au"}, {"x.example.ac.jp", "example.ac.jp"}, {"a.b.c.dev", "c.dev"},
      {"example.com", "example.com"}, {"localhost", "localhost"}, {"co.uk", "co.uk"}, {"", ""},
      {"x.example.org.", "example.org"}, {"a.b.example.xx.uk", "xx.uk"},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(registrable(host), domain) << host;
}

TEST(LinkHelpers, DeconfuseAndNamesBrand) {
  const std::pair<const char*, const char*> cases[] = {
      {"rnicrosoft", "microsoft"}, {"vvellsfargo", "wellsfargo"}, {"paypa1", "paypal"}, {"g00gle", "google"},
      {"$t3am", "steam"},          {"4pple", "apple"},            {"!|1", "lll"},      {"7w@5", "twas"},
      {"rrnn", "rmn"},             {"vvv", "wv"},                 {"plain", "plain"},
  };
  for (const auto& [token, plain] : cases) EXPECT_EQ(deconfuse(token), plain) << token;

  EXPECT_TRUE(names_brand("paypal", "paypal"));
  EXPECT_TRUE(names_brand("paypalsecure", "paypal"));
  EXPECT_TRUE(names_brand("mypaypal", "paypal"));
  EXPECT_FALSE(names_brand("paypals", "paypal"));
  EXPECT_FALSE(names_brand("PayPal", "paypal"));
  EXPECT_FALSE(names_brand("securepaypalsecure", "paypal"));
}

TEST(LinkTables, BrandDomainsAreLowerCaseAndTheirOwnRegistrableDomain) {
  ASSERT_EQ(brands().size(), 35u);
  const std::size_t counts[] = {2, 2, 2, 6, 2, 4, 6, 2, 9, 1, 3, 1, 3, 2, 3, 1, 2, 1,
                                1, 1, 1, 1, 1, 2, 3, 2, 1, 1, 1, 1, 2, 1, 2, 1, 2};
  std::size_t three_label = 0;
  for (std::size_t i = 0; i < brands().size(); ++i) {
    const Brand& b = brands()[i];
    SCOPED_TRACE(b.word);
    EXPECT_EQ(b.official.size(), counts[i]);
    for (std::string_view d : b.official) {
      EXPECT_EQ(registrable(d), d);
      EXPECT_EQ(d.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string_view::npos) << d;
      // An official site is judged harmless, whichever brand's row names it.
      EXPECT_EQ(check_link("https://www." + std::string(d) + "/")->verdict, "ok") << d;
      three_label += std::count(d.begin(), d.end(), '.') == 2;
    }
  }
  EXPECT_GT(three_label, 0u);
  EXPECT_EQ(brands()[31].word, "corvane");
  EXPECT_EQ(brands()[31].official[0], origins::kProductDomain);
  EXPECT_EQ(origins::kProductDomain, registrable(origins::kProductSiteHost));
  ASSERT_EQ(shorteners().size(), 13u);
  for (std::string_view s : shorteners()) {
    EXPECT_EQ(check_link("https://" + std::string(s) + "/x")->reasons, std::vector<std::string>{kShortened}) << s;
  }
}

}  // namespace
}  // namespace corvane::shield
