#include "app/site_control.h"

#include <gtest/gtest.h>

#include "support/tab_tool.h"

namespace corvane::site_control {
namespace {

namespace bw = browser_watch;

struct Rig {
  test_support::TabTool tool;
  bw::Lists lists;
  bool block_dangerous = true;
  std::vector<std::string> opened;
  CloseSite reach() {
    return {tool.desktop(), &lists, [this] { return block_dangerous; },
            [this](const std::string& u) { opened.push_back(u); }};
  }
};

TEST(SiteBlocksCommand, ActiveFollowsTheListUnlessGiven) {
  bw::Lists lists;
  EXPECT_EQ(site_blocks(lists, {}, std::nullopt, std::vector<std::string>{"a.b"}), 0u);
  EXPECT_FALSE(lists.active());
  EXPECT_EQ(lists.blocked_by("x.y"), std::nullopt);  // allowOnly ignored while off
  EXPECT_EQ(site_blocks(lists, {{"a.b", "you"}}, std::nullopt, std::nullopt), 1u);
  EXPECT_TRUE(lists.active());
  EXPECT_EQ(site_blocks(lists, {}, true, std::vector<std::string>{}), 0u);
  EXPECT_TRUE(lists.active());
  EXPECT_EQ(lists.blocked_by("x.y"), "organization");
  EXPECT_EQ(site_blocks(lists, {{"a.b", "you"}}, false, std::nullopt), 0u);
  EXPECT_FALSE(lists.active());

  EXPECT_EQ(bw::read_site_blocks(json::Value::parse(R"([{"host":"a.b","by":"you","x":1},["c.d","organization"]])")),
            (std::vector<bw::SiteBlock>{{"a.b", "you"}, {"c.d", "organization"}}));
  for (const char* bad : {R"([{"host":"a.b"}])", R"([["a.b"]])", R"([["a.b","you",1]])", R"([{"host":1,"by":"you"}])",
                          R"({"host":"a.b","by":"you"})", R"(["a.b"])"}) {
    EXPECT_FALSE(bw::read_site_blocks(json::Value::parse(bad))) << bad;
  }
}

TEST(CloseSiteCommand, ClosesTheSiteInFront) {
  Rig rig;
  rig.lists.set_blocks({{"z.z", "you"}}, true);
  rig.tool.put("url", "https://shop.a.b/x");
  const Result<bool> r = close_site(rig.reach(), " Shop.A.B ", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(rig.lists.known_threat("shop.a.b"));
  EXPECT_NE(rig.tool.log().find("\"https://corvane.example/blocked/#site=shop.a.b&by=corvane&from=desktop&app=chromium\""),
            std::string::npos);
  EXPECT_TRUE(rig.opened.empty());
}

TEST(CloseSiteCommand, SettingsAttributionAndHosts) {
  Rig rig;
  rig.lists.set_blocks({{"z.z", "you"}}, true);
  rig.tool.put("url", "https://shop.a.b/x");
  rig.block_dangerous = false;
  EXPECT_FALSE(*close_site(rig.reach(), "shop.a.b", std::nullopt, std::nullopt));
  EXPECT_FALSE(*close_site(rig.reach(), "shop.a.b", "Organization", std::nullopt));
  EXPECT_FALSE(rig.lists.known_threat("shop.a.b"));
  EXPECT_EQ(rig.tool.log(), "");  // nothing asked of the browser

  for (std::string bad : {std::string(254, 'a'), std::string("a/b"), std::string("   "), std::string(""),
                          std::string("a b.c")}) {
    const Result<bool> r = close_site(rig.reach(), bad, "you", std::nullopt);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid");
  }
  EXPECT_FALSE(*close_site(rig.reach(), "a.b", "you", std::nullopt));  // a parent of the front host

  // With a trailing dot the host still names the site in front.
  rig.tool.put("url", "https://shop.a.b/x");
  EXPECT_TRUE(*close_site(rig.reach(), "shop.a.b.", "organization", "a reason"));
  EXPECT_NE(rig.tool.log().find("#site=shop.a.b&by=organization&from=desktop&reason=a%20reason&app=chromium"),
            std::string::npos);
}

TEST(CloseSiteCommand, ClosingOpensTheBlockedPageAndOffAnswersFalse) {
  Rig rig;
  rig.lists.set_blocks({{"z.z", "you"}}, true);
  rig.tool.put("url", "https://shop.a.b/x");
  rig.tool.put("navigate-fails");
  EXPECT_TRUE(*close_site(rig.reach(), "shop.a.b", "you", std::nullopt));
  EXPECT_EQ(rig.opened, std::vector<std::string>{"https://corvane.example/blocked/#site=shop.a.b&by=you&from=desktop&app=chromium"});
  rig.tool.put("close-fails");
  EXPECT_FALSE(*close_site(rig.reach(), "shop.a.b", "you", std::nullopt));

  rig.lists.set_blocks({}, false);
  EXPECT_FALSE(*close_site(rig.reach(), "shop.a.b", "you", std::nullopt));
  rig.lists.set_blocks({{"z.z", "you"}}, true);
  rig.tool.put("url", "https://corvane.example/blocked/");
  EXPECT_FALSE(*close_site(rig.reach(), "corvane.example", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace corvane::site_control
