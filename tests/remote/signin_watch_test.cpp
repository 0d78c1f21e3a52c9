#include "remote/signin_watch.h"

#include <gtest/gtest.h>

namespace corvane::signin_watch {
namespace {

TEST(SignInOffer, DisplayNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Mail.app", "Mail"},
      {"C:\\Tools\\setup.EXE", "setup"},
      {"tool.exe.exe", "tool"},
      {"/usr/bin/thunderbird", "thunderbird"},
      {"a.app.exe", "a"},        // ".exe" first, then ".app"
      {"b.exe.app", "b.exe"},    // ".app" last, so ".exe" before it stays
      {"c.Exe", "c.Exe"},
      {"/Applications/", "this program"},
      {"", "this program"},
      {".exe", "this program"},
  };
  for (const auto& [app, name] : cases) EXPECT_EQ(display_name(app), name) << app;
}

TEST(SignInOffer, APendingFieldIsTakenOnce) {
  Pending pending;
  EXPECT_FALSE(pending.take());
  pending.put({autotype::Handle{"Thunderbird", 4}, "/usr/bin/thunderbird", "Sign in", std::nullopt});
  const std::optional<SignInField> field = pending.take();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->window, "Sign in");
  EXPECT_FALSE(pending.take());
}

}  // namespace
}  // namespace corvane::signin_watch
