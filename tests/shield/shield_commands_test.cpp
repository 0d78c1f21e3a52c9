// The shield's two pure commands, reached the way a page reaches them: through the program's command
// table on the recording shell. They need no application state.
#include <gtest/gtest.h>

#include <string>

#include "app/app_state.h"
#include "app/commands.h"
#include "shell/fake/fake_shell.h"
#include "shield/shield.h"

namespace corvane {
namespace {

using shell::FakeShell;
using shell::Reply;

class ShieldCommands : public ::testing::Test {
 protected:
  void SetUp() override { fake.on_command(table.handler(app)); }

  Reply call(const std::string& command, nlohmann::json args) {
    return fake.invoke({"main", "corvane://localhost/index.html", command, std::move(args)});
  }

  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  dispatcher::Table table{commands::rows()};
};

TEST_F(ShieldCommands, ClassifyAnswersTheFindingOrNull) {
  const std::string card = "Pay to 4111 1111 1111 1111 today";
  Reply r = call("shield_classify", {{"text", card}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"category":"payment","kind":"card_number","label":"Payment card number",)"
                            "\"severity\":\"high\",\"preview\":\"\u2022\u2022\u2022\u2022 1111\",\"digest\":\"" +
                                shield::digest(card) + R"("})");

  r = call("shield_classify", {{"text", "Meet me at the station at five."}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());

  r = call("shield_classify", {{"text", 4111111111111111}});
  EXPECT_FALSE(r.ok);
  r = call("shield_classify", nlohmann::json::object());
  EXPECT_FALSE(r.ok);
}

TEST_F(ShieldCommands, CheckLinkAnswersTheReportOrNull) {
  Reply r = call("shield_check_link", {{"url", "https://paypa1-secure.tk/"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"verdict":"dangerous","host":"paypa1-secure.tk","domain":"paypa1-secure.tk",)"
                            R"("reasons":["Imitates paypal with look-alike characters",)"
                            R"("Uses the .tk ending, common in scams"]})");

  r = call("shield_check_link", {{"url", "https://example.com/"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"verdict":"ok","host":"example.com","domain":"example.com","reasons":[]})");

  r = call("shield_check_link", {{"url", "please open https://paypa1-secure.tk/ now"}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());

  r = call("shield_check_link", {{"link", "https://example.com/"}});
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace corvane
