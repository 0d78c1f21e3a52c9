/*
 * Exercises the site lists, the parsing of hosts and addresses, the scripting of a browser's front
 * tab and the building of Blocked page addresses, mostly through tables of input and wanted
 * result. The list tests that depend on time hand Lists a clock they move themselves, so expiry is
 * checked without waiting. The tab tests run a fake script tool that holds the tab's address under
 * "url" and logs the scripts it gets, which tells a refused call from one that ran. The last test
 * joins both halves: the lists say whether blocking is active, and the log shows what was done to
 * the tab.
 */
#include "browser/browser_watch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "support/tab_tool.h"

namespace corvane::browser_watch {
namespace {

using namespace std::chrono_literals;

// The function from fn() keeps a pointer to this object, so the clock has to be declared before
// the Lists that reads it and must stay where it is. A change to now is seen at the next call.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(SiteLists, StoringBlocks) {
  Lists lists;
  std::vector<SiteBlock> many;
  // Odd numbers belong to the organization and even ones to "you", so both kinds stand on either
  // side of the 10,000 limit and the lookups below can tell them apart.
  for (int i = 0; i < 12'000; ++i) many.push_back({"h" + std::to_string(i) + ".example", i % 2 ? "organization" : "you"});
  EXPECT_EQ(lists.set_blocks(many, true), 10'000u);
  // The first 10,000 valid entries, organization first: h1 (organization) wins over nothing, h9999 kept,
  // h10000 dropped.
  EXPECT_EQ(lists.blocked_by("h1.example"), "organization");
  EXPECT_EQ(lists.blocked_by("h0.example"), "you");
  EXPECT_EQ(lists.blocked_by("h9999.example"), "organization");
  EXPECT_EQ(lists.blocked_by("h10000.example"), std::nullopt);

  struct Case {
    SiteBlock given;
    std::optional<SiteBlock> stored;
  };
  const std::vector<Case> cases = {
      {{" WWW.A.B. ", "you"}, SiteBlock{"a.b", "you"}},
      {{"x.a.b", "corvane"}, SiteBlock{"x.a.b", "you"}},
      {{"x.a.b", ""}, SiteBlock{"x.a.b", "you"}},
      {{"x.a.b", "Organization"}, SiteBlock{"x.a.b", "you"}},
      {{"1.2.3.4", "organization"}, SiteBlock{"1.2.3.4", "organization"}},
      {{"www.", "you"}, std::nullopt},
      {{"localhost", "you"}, std::nullopt},
      {{"*.a.b", "you"}, std::nullopt},
      {{"[::1]", "you"}, std::nullopt},
      {{"a.b:80", "you"}, std::nullopt},
      {{"...", "you"}, std::nullopt},
      {{std::string(251, 'a') + ".bc", "you"}, std::nullopt},  // 254 bytes
      {{std::string(250, 'a') + ".bc", "you"}, SiteBlock{std::string(250, 'a') + ".bc", "you"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lists.set_blocks({c.given}, true), c.stored ? 1u : 0u) << c.given.host;
    if (c.stored) {
      EXPECT_EQ(lists.blocked_by(c.stored->host), c.stored->by) << c.given.host;
    }
  }
}

TEST(SiteLists, Lookups) {
  Lists lists;
  // The same host given twice counts twice, and "organization" wins over "you" for a.b even though
  // it comes later in the list.
  EXPECT_EQ(lists.set_blocks({{"a.b", "you"}, {"a.b", "organization"}, {"x.c.d", "you"}}, true), 3u);
  // A block covers the host and what lies below it, cut at the dots: deep.x.a.b falls under a.b,
  // but xa.b only shares its last letters. It doesn't reach upwards, so c.d stays open while x.c.d
  // is blocked.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"www.a.b", "organization"}, {"A.B.", "organization"}, {"deep.x.a.b", "organization"},
      {"xa.b", std::nullopt},      {"c.d", std::nullopt},    {"x.c.d", "you"},
      {"y.x.c.d", "you"},          {"b", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(lists.blocked_by(host), want) << host;
}

TEST(SiteLists, AllowOnly) {
  Lists lists;
  lists.set_blocks({{"bad.ok.org", "you"}}, true);
  // An empty set means that nothing is allowed, while std::nullopt further down means that there
  // is no such limit. Both return 0, so only the lookups tell them apart.
  EXPECT_EQ(lists.set_allow_only(std::vector<std::string>{}), 0u);
  // Local names, the loopback address and the Blocked page's own host stay open even when nothing
  // is allowed. Only a final "localhost" label counts as local, so localhost.a.b is blocked like
  // other sites.
  const std::vector<std::pair<std::string, std::optional<std::string>>> empty_set = {
      {"example.org", "organization"}, {"localhost", std::nullopt},    {"x.localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},     {"corvane.example", std::nullopt}, {"www.corvane.example", std::nullopt},
      {"localhost.a.b", "organization"}, {"bad.ok.org", "you"},
  };
  for (const auto& [host, want] : empty_set) EXPECT_EQ(lists.blocked_by(host), want) << host;

  EXPECT_EQ(lists.set_allow_only(std::vector<std::string>{"ok.org", "WWW.ok.org.", "bad host", "x.y"}), 2u);
  EXPECT_EQ(lists.blocked_by("a.ok.org"), std::nullopt);
  EXPECT_EQ(lists.blocked_by("bad.ok.org"), "you");  // explicit blocks come first
  EXPECT_EQ(lists.blocked_by("z.y"), "organization");
  EXPECT_EQ(lists.set_allow_only(std::nullopt), 0u);
  EXPECT_EQ(lists.blocked_by("z.y"), std::nullopt);

  // 20,001 distinct hosts: the first 20,000 are kept, the last one is dropped.
  std::vector<std::string> many;
  for (int i = 0; i <= 20'000; ++i) many.push_back("h" + std::to_string(i) + ".example");
  EXPECT_EQ(lists.set_allow_only(many), 20'000u);
  EXPECT_EQ(lists.blocked_by("h0.example"), std::nullopt);
  EXPECT_EQ(lists.blocked_by("h19999.example"), std::nullopt);
  EXPECT_EQ(lists.blocked_by("h20000.example"), "organization");
}

TEST(SiteLists, SwitchingOffEmptiesEverything) {
  FakeClock clock;
  Lists lists(clock.fn());
  lists.set_blocks({{"a.b", "you"}}, true);
  lists.set_allow_only(std::vector<std::string>{"c.d"});
  lists.remember_threat("t.u");
  ASSERT_TRUE(lists.known_threat("t.u"));
  // The second argument decides: with false the entry passed along is not stored, and the earlier
  // lists are emptied too.
  EXPECT_EQ(lists.set_blocks({{"a.b", "you"}}, false), 0u);
  EXPECT_FALSE(lists.active());
  EXPECT_EQ(lists.blocked_by("a.b"), std::nullopt);
  EXPECT_FALSE(lists.known_threat("t.u"));
  // On again: nothing came back, the threat memory and the allow-only set are gone.
  lists.set_blocks({{"e.f", "you"}}, true);
  EXPECT_EQ(lists.blocked_by("a.b"), std::nullopt);
  // Had the allow-only set {c.d} survived, z.z would be blocked by "organization" here.
  EXPECT_EQ(lists.blocked_by("z.z"), std::nullopt);
  EXPECT_FALSE(lists.known_threat("t.u"));
}

TEST(SiteLists, Threats) {
  FakeClock clock;
  Lists lists(clock.fn());
  // A threat can be remembered while blocking is off. Only the answer is held back: the same entry
  // is known as soon as set_blocks turns blocking on.
  lists.remember_threat("X.Y");
  EXPECT_FALSE(lists.known_threat("x.y"));  // blocking not active
  lists.set_blocks({{"a.b", "you"}}, true);
  EXPECT_TRUE(lists.known_threat("x.y"));
  EXPECT_TRUE(lists.known_threat(" X.Y. "));
  // An entry lives 1800 s and is gone at exactly that age. The lookup at 1799 s does not renew it,
  // or the one a second later would still succeed.
  clock.now += 1799s;
  EXPECT_TRUE(lists.known_threat("x.y"));
  clock.now += 1s;
  EXPECT_FALSE(lists.known_threat("x.y"));

  // A bracketed address is accepted as a threat, though set_blocks refuses one as a block.
  lists.remember_threat("[::1]");
  EXPECT_TRUE(lists.known_threat("[::1]"));
  lists.remember_threat("bad/host");
  EXPECT_FALSE(lists.known_threat("bad/host"));

  // With "[::1]" still held, this makes 502 entries for 500 places, so "[::1]" and t0.z fall out
  // and t1.z is the oldest left. The 1 ms step gives each entry its own age.
  for (int i = 0; i < 501; ++i) {
    lists.remember_threat("t" + std::to_string(i) + ".z");
    clock.now += 1ms;
  }
  EXPECT_FALSE(lists.known_threat("t0.z"));
  EXPECT_TRUE(lists.known_threat("t1.z"));
  EXPECT_TRUE(lists.known_threat("t500.z"));
  lists.remember_threat("t1.z");  // moves to the newest place
  // The memory is full again, so this pushes out the oldest entry. That is t2.z, since t1.z was
  // renewed just before.
  lists.remember_threat("new.z");
  EXPECT_TRUE(lists.known_threat("t1.z"));
  EXPECT_FALSE(lists.known_threat("t2.z"));
}

TEST(SiteLists, BlockedPageHostIsNeverBlocked) {
  FakeClock clock;
  Lists lists(clock.fn());
  // The host is put in the block list and in the threat memory, so that both ways of blocking it
  // are covered. A blocked Blocked page could never be shown in place of another site.
  lists.set_blocks({{"corvane.example", "organization"}, {"example", "you"}}, true);
  lists.remember_threat("corvane.example");
  for (const char* host : {"corvane.example", "www.corvane.example", "CORVANE.EXAMPLE."}) {
    EXPECT_EQ(lists.blocked_by(host), std::nullopt) << host;
    EXPECT_FALSE(lists.known_threat(host)) << host;
  }
  EXPECT_EQ(lists.blocked_by("other.example"), std::nullopt);  // "example" has no "." and was dropped
  lists.set_blocks({{"x.example", "you"}}, true);
  EXPECT_EQ(lists.blocked_by("a.x.example"), "you");
  // The host itself comes first, then each parent down to the last label. The bare "b" can't match
  // a block, as set_blocks stores no host without a dot.
  EXPECT_EQ(suffixes("x.y.a.b"), (std::vector<std::string>{"x.y.a.b", "y.a.b", "a.b", "b"}));
}

TEST(Browsers, Names) {
  // The name is taken from the end of a path, trimmed and compared without regard to case. Endings
  // such as ".app" and ".exe" come off repeatedly, so "chromium.app.exe" still matches.
  for (const char* yes : {"  /Applications/Google Chrome.app ", "Firefox Developer Edition", "BRAVE BROWSER",
                          "msedge.exe", "Chromium Beta", "chromium", "C:\\x\\chrome.exe.exe", "opera.app.app", "chromium.app.exe"}) {
    EXPECT_TRUE(is_browser(yes)) << yes;
  }
  // A known name must be followed by a space or by nothing: "Chromium Beta" passes but "Chromium2"
  // doesn't. ".exe2" is not an ending that comes off.
  for (const char* no : {"Chromium2", "Bravo", "edge", "Mail", "", "chromium.exe2"}) EXPECT_FALSE(is_browser(no)) << no;
}

TEST(Browsers, Normalize) {
  // The url keeps what belongs to the address, such as a port, a user part or a final dot, while
  // the host is the bare name without them.
  struct Case {
    std::string_view address;
    std::optional<Normalized> want;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/x", Normalized{"https://example.com/x", "example.com"}},
      {"  https://a.b/  ", Normalized{"https://a.b/", "a.b"}},
      {"localhost:8080/a", Normalized{"https://localhost:8080/a", "localhost"}},
      {"http://a.b./", Normalized{"http://a.b./", "a.b"}},
      {"http://[::1]:80/", Normalized{"http://[::1]/", "[::1]"}},
      {"http://3279880203/", Normalized{"http://195.127.0.11/", "195.127.0.11"}},
      {"http://b\xC3\xBC"
       "cher.de/",
       Normalized{"http://xn--bcher-kva.de/", "xn--bcher-kva.de"}},
      {"mailto:x@y.z", Normalized{"https://mailto:x@y.z/", "y.z"}},
      {"intranet/path", std::nullopt},
      {"ftp://x.y", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"about:blank", std::nullopt},
      {"Chrome:settings", std::nullopt},
      {"a.b/x y", std::nullopt},
      {"a.b/x\xC2\xA0y", std::nullopt},  // no-break space
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"http://a.b:99999/", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Normalized> got = normalize(c.address);
    EXPECT_EQ(got, c.want) << c.address;
    if (got) {
      // Normalizing must settle in one go: a second pass over its own url has to give the same url
      // and host.
      EXPECT_EQ(normalize(got->url), got) << "re-parse of " << got->url;
    }
  }
  EXPECT_FALSE(normalize("https://a.b/" + std::string(4096, 'x')));
  EXPECT_TRUE(normalize("https://a.b/" + std::string(4096 - 12, 'x')));
}

TEST(Browsers, FrontProcess) {
  const auto name_of = [](std::uint32_t pid) { return pid == 7 ? std::string("chromium") : std::string(); };
  const auto p = front_process({.window = 3, .pid = 7, .title = "T", .instance = "chromium", .klass = "Chromium"},
                               name_of);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "chromium");
  EXPECT_EQ(p->bundle, "Chromium");
  EXPECT_EQ(p->window, 3u);
  // name_of knows nothing of pid 8, so the name falls back to the window's instance, "xterm".
  EXPECT_EQ(front_process({.window = 2, .pid = 8, .title = "", .instance = "xterm", .klass = "XTerm"}, name_of)->name, "xterm");
  // The class alone isn't enough: with no process name and no instance there is no front process.
  EXPECT_FALSE(front_process({.window = 2, .pid = 0, .title = "", .instance = "", .klass = "X"}, name_of));

  const Desktop d{.front = [] { return std::optional<FrontProcess>(FrontProcess{"xterm", "", 5, "t", 9}); },
                  .script_tool = "",
                  .own_pid = 1};
  const std::optional<Foreground> f = foreground(d);
  ASSERT_TRUE(f);
  // The bundle of the front process is empty, so the handle carries the process name instead.
  EXPECT_EQ(f->handle, (Handle{"xterm", 9}));
  // Only the program is compared, not the window: 1 differs from 9 and still counts, while an
  // empty program never matches, even with the right window.
  EXPECT_TRUE(is_foreground(d, Handle{"xterm", 1}));
  EXPECT_FALSE(is_foreground(d, Handle{"", 9}));
  EXPECT_FALSE(bundle(f->handle));
  // The lookup is exact about case, so "Chromium" is found and "chromium" on the next line but one
  // is not.
  EXPECT_EQ(bundle(Handle{"Chromium", 0})->second, "active tab");
  EXPECT_FALSE(bundle(Handle{"chromium", 0}));
}

using FakeTool = test_support::TabTool;

TEST(TabScripts, ThroughTheTool) {
  FakeTool tool;
  // address() trims the tool's answer but keeps its case; lower-casing the host is left to
  // active_site further down.
  tool.put("url", "  https://X.A.B/page?q=1 \n");
  const Desktop d = tool.desktop();
  const Handle h{"Chromium", 1};
  EXPECT_EQ(address(d, h), "https://X.A.B/page?q=1");
  EXPECT_TRUE(navigate(d, h, "https://corvane.example/blocked/#site=x"));
  EXPECT_TRUE(close_tab(d, h));
  EXPECT_EQ(tool.log(),
            "tell application id \"Chromium\" to get URL of active tab of front window\n"
            "tell application id \"Chromium\" to set URL of active tab of front window to "
            "\"https://corvane.example/blocked/#site=x\"\n"
            "tell application id \"Chromium\" to close active tab of front window\n");

  // The fake tool writes the address it is told to set back under "url", so the tab has to be
  // given its old address again before active_site is tried.
  EXPECT_EQ(tool.read("url"), "https://corvane.example/blocked/#site=x");
  tool.put("url", "https://X.A.B/page?q=1");
  const std::optional<ActiveSite> site = active_site(d);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->host, "x.a.b");
  EXPECT_EQ(site->url, "https://x.a.b/page?q=1");
  EXPECT_EQ(site->name, "chromium");
  EXPECT_EQ(current_host(d, site->handle), "x.a.b");
  EXPECT_FALSE(active_site(tool.desktop("Chromium", 1)));  // our own window in front
  tool.put("url", "chrome://settings");
  EXPECT_FALSE(active_site(d));
}

TEST(TabScripts, RefusedWithoutAChild) {
  FakeTool tool;
  tool.put("url", "https://a.b/");
  const Desktop d = tool.desktop();
  const Handle h{"Chromium", 1};
  // Only plain ASCII https addresses of up to 600 bytes get into a script; 12 + 589 makes 601. A
  // quote or backslash would change the quoted string that the address is placed in.
  for (std::string url : {std::string("http://a.b/x"), std::string("https://a.b/ x"), "https://a.b/" + std::string(589, 'x'),
                          std::string("https://a.b/\"x"), std::string("https://a.b/\\x"), std::string("https:/"),
                          std::string("https://a.b/\xC3\xA9")}) {
    EXPECT_FALSE(navigate(d, h, url)) << url;
  }
  EXPECT_FALSE(address(d, Handle{"XTerm", 1}));
  EXPECT_FALSE(close_tab(d, Handle{"", 1}));
  Desktop no_tool = d;
  no_tool.script_tool.clear();
  EXPECT_FALSE(address(no_tool, h));
  EXPECT_FALSE(navigate(no_tool, h, "https://a.b/"));
  EXPECT_FALSE(active_site(no_tool));
  // An empty log shows that the refusals above came before a script was started. This has to stand
  // ahead of the accepted call below, which adds a line.
  EXPECT_EQ(tool.log(), "");
  EXPECT_TRUE(navigate(d, h, "https://a.b/" + std::string(588, 'x')));  // 600 bytes
}

TEST(TabScripts, AHungToolIsEndedAtThreeSeconds) {
  FakeTool tool;
  tool.put("sleep");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(address(tool.desktop(), Handle{"Chromium", 1}));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the tool was given its three seconds and did not simply fail early.
  // The upper one is wide, to allow for a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  const pid_t pid = tool.last_pid();
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A child that had ended but not been waited for
  // would still be found, so -1 means that it was collected too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(test_support::has_unreaped_child());
}

TEST(BlockedPage, Addresses) {
  struct Case {
    std::string host, by;
    std::optional<std::string_view> reason;
    std::string app, want;
  };
  const std::string base = "https://corvane.example/blocked/#site=";
  // An attribution other than exactly "you" or "organization" becomes "corvane", where set_blocks
  // would have made it "you". A blank reason or app is left out altogether. The app name loses
  // characters such as its dot and is cut to 40, and a line break is dropped from the reason, so
  // "café\n!" becomes "caf%C3%A9%21".
  const std::vector<Case> cases = {
      {"x.a.b", "you", std::nullopt, "chromium", base + "x.a.b&by=you&from=desktop&app=chromium"},
      {"x.a.b", "organization", "a&b#c", "", base + "x.a.b&by=organization&from=desktop&reason=a%26b%23c"},
      {"x.a.b", "Organization", "   ", "", base + "x.a.b&by=corvane&from=desktop"},
      {"x.a.b", "", std::nullopt, "My Browser 2.app", base + "x.a.b&by=corvane&from=desktop&app=My%20Browser%202app"},
      {"[::1]", "you", "caf\xC3\xA9\n!", " -- ", base + "%5B%3A%3A1%5D&by=you&from=desktop&reason=caf%C3%A9%21&app=--"},
      {"a.b", "you", std::nullopt, std::string(50, 'n'), base + "a.b&by=you&from=desktop&app=" + std::string(40, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(blocked_page_url(c.host, c.by, c.reason, c.app), c.want) << c.host;
  const std::string long_reason(300, 'r');
  EXPECT_EQ(blocked_page_url("a.b", "you", long_reason, ""), base + "a.b&by=you&from=desktop&reason=" + std::string(200, 'r'));
  EXPECT_EQ(fragment_encode("aZ09-._~ /%"), "aZ09-._~%20%2F%25");
  EXPECT_EQ(display_name("/Applications/My Browser 2.app"), "My Browser 2.app");
  EXPECT_EQ(display_name("C:\\x\\msedge.exe"), "msedge.exe");
}

TEST(BlockedPage, ShowAndBlock) {
  FakeTool tool;
  tool.put("url", "https://shop.a.b/x");
  const Desktop d = tool.desktop();
  Lists lists;
  EXPECT_EQ(block_host(d, lists, "shop.a.b", "corvane", std::nullopt).first, Outcome::Untouched);  // not active
  // The entry has nothing to do with the tab; it only makes blocking active. block_host acts on
  // the host it is given, whether or not that is in the lists.
  lists.set_blocks({{"z.z", "you"}}, true);
  EXPECT_EQ(block_host(d, lists, "a.b", "corvane", std::nullopt).first, Outcome::Untouched);  // a parent
  EXPECT_EQ(tool.log().find("set URL"), std::string::npos);

  auto [outcome, site] = block_host(d, lists, "shop.a.b", "corvane", std::nullopt);
  EXPECT_EQ(outcome, Outcome::Shown);
  ASSERT_TRUE(site);
  // Taking the flag now keeps this redirect from answering for the Closed case below.
  EXPECT_TRUE(lists.take_recheck());
  EXPECT_NE(tool.log().find("to set URL of active tab of front window to "
                            "\"https://corvane.example/blocked/#site=shop.a.b&by=corvane&from=desktop&app=chromium\""),
            std::string::npos);

  // The redirect changed the fake tab's address, so it is put back; show_blocked leaves a tab
  // alone once it is on another host.
  tool.put("url", "https://shop.a.b/x");
  tool.put("navigate-fails");
  EXPECT_EQ(show_blocked(d, lists, *site, "you", std::nullopt), Outcome::Closed);
  EXPECT_TRUE(lists.take_recheck());
  // "navigate-fails" is still in force, so now neither way of dealing with the tab works and no
  // recheck is asked for.
  tool.put("close-fails");
  EXPECT_EQ(show_blocked(d, lists, *site, "you", std::nullopt), Outcome::Untouched);
  EXPECT_FALSE(lists.take_recheck());

  tool.put("url", "https://other.a.b/");  // the user moved on
  // Earlier scripts have already put "set URL" in the log, so only the part written after this
  // point is searched.
  const std::size_t before = tool.log().size();
  EXPECT_EQ(show_blocked(d, lists, *site, "you", std::nullopt), Outcome::Untouched);
  EXPECT_EQ(tool.log().substr(before).find("set URL"), std::string::npos);

  tool.put("url", "https://corvane.example/blocked/#site=x");
  EXPECT_EQ(block_host(d, lists, "corvane.example", "you", std::nullopt).first, Outcome::Untouched);
}

}  // namespace
}  // namespace corvane::browser_watch
