#include "shield/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/autotype.h"

namespace corvane {
namespace {

using platform::Clipboard;
using platform::RecordingClipboard;
using Calls = std::vector<std::string>;

class SecretClipboardTest : public ::testing::Test {
 protected:
  // The program copies a secret; the log starts after it.
  void copy_secret() {
    ASSERT_TRUE(owner.copy("s3cret").ok());
    clip.clear_calls();
  }

  RecordingClipboard clip;
  clipboard::SecretClipboard owner{clip.opener()};
};

TEST_F(SecretClipboardTest, NothingRememberedNeverTouchesTheClipboard) {
  clip.put_text("user text");
  owner.clear_if_ours();
  EXPECT_TRUE(clip.calls().empty());
  EXPECT_EQ(clip.content().text, "user text");
}

TEST_F(SecretClipboardTest, ClearIfOursByWhatTheClipboardHolds) {
  struct Case {
    const char* name;
    void (*change)(RecordingClipboard&);  // what happened to the clipboard after our copy
    bool cleared;
  } cases[] = {
      {"still our secret", [](RecordingClipboard&) {}, true},
      {"the user copied text", [](RecordingClipboard& c) { c.put_text("hello"); }, false},
      {"the user copied an image", [](RecordingClipboard& c) { c.put_other(); }, false},
      {"content that cannot be read", [](RecordingClipboard& c) { c.put_unreadable(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_secret();
    c.change(clip);
    const auto before = clip.content();
    owner.clear_if_ours();
    EXPECT_EQ(clip.calls(), c.cleared ? (Calls{"read", "clear"}) : (Calls{"read"}));
    if (c.cleared) {
      EXPECT_EQ(clip.content().text, "");
    } else {
      EXPECT_EQ(clip.content().kind, before.kind);
      EXPECT_EQ(clip.content().text, before.text);
    }
    // The digest is forgotten in every case: a second call does nothing.
    clip.clear_calls();
    owner.clear_if_ours();
    EXPECT_TRUE(clip.calls().empty());
  }
}

TEST_F(SecretClipboardTest, AFailedClearKeepsTheDigestForTheNextTry) {
  copy_secret();
  clip.set_clear_works(false);
  owner.clear_if_ours();
  EXPECT_EQ(clip.content().text, "s3cret");
  EXPECT_TRUE(owner.is_ours("s3cret"));
  clip.set_clear_works(true);
  owner.clear_if_ours();
  EXPECT_EQ(clip.content().text, "");
  EXPECT_FALSE(owner.is_ours("s3cret"));
}

TEST_F(SecretClipboardTest, TheHandleOpensOnFirstUseAndAgainAfterAFailure) {
  clip.set_opens(false);
  EXPECT_EQ(owner.copy("s3cret").error(), "clipboard_unavailable");
  EXPECT_FALSE(owner.is_ours("s3cret"));  // nothing remembered for a refused copy
  clip.set_opens(true);
  ASSERT_TRUE(owner.copy("s3cret").ok());
  ASSERT_TRUE(owner.copy("other").ok());
  EXPECT_EQ(clip.calls(), (Calls{"open", "open", "write", "write"}));  // opened once it worked
  EXPECT_TRUE(owner.is_ours("other"));
  EXPECT_FALSE(owner.is_ours("s3cret"));
}

TEST_F(SecretClipboardTest, ClearAllEmptiesWhateverItHoldsAndForgets) {
  copy_secret();
  const auto generation = owner.generation();
  clip.put_text("user text");
  EXPECT_TRUE(owner.clear_all().ok());
  EXPECT_EQ(clip.content().text, "");
  EXPECT_FALSE(owner.is_ours("s3cret"));
  EXPECT_EQ(owner.generation(), generation + 1);

  clip.set_clear_works(false);
  EXPECT_EQ(owner.clear_all().error(), "clipboard_unavailable");
  EXPECT_EQ(owner.generation(), generation + 2);

  clipboard::SecretClipboard unopenable{platform::system_clipboard()};
  EXPECT_EQ(unopenable.clear_all().error(), "clipboard_unavailable");
}

TEST(ClipboardDigest, IsTheSha256OfTheBytes) {
  const auto d = clipboard::digest("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(AutoTypeStore, TokensAreTakenOnceExactlyAndWithinTheirLife) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  autotype::AutoType store([&] { return now; });
  const auto info = store.remember(7, "Terminal\x07", "xterm", std::nullopt);
  EXPECT_EQ(info.token.size(), 24u);
  EXPECT_EQ(info.title, "Terminal");
  EXPECT_EQ(json::compact(info.to_json()), R"({"token":")" + info.token + R"(","title":"Terminal","app":"xterm"})");

  EXPECT_FALSE(store.take(info.token.substr(0, 23)));
  EXPECT_FALSE(store.take(info.token + "0"));
  auto taken = store.take(info.token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->handle, 7u);
  EXPECT_FALSE(store.take(info.token));  // at most once

  const auto second = store.remember(8, "B", "b", "example.org");
  now += std::chrono::milliseconds(119'999);
  const auto third = store.remember(9, "C", "c", std::nullopt);  // replaces the second
  EXPECT_FALSE(store.take(second.token));
  now += std::chrono::seconds(120);
  EXPECT_FALSE(store.take(third.token));  // 120 s old
  now -= std::chrono::milliseconds(1);
  EXPECT_TRUE(store.take(third.token));  // it stayed; 119.999 s old still counts
}

TEST(AutoTypeStore, ClearForgetsTheTarget) {
  autotype::AutoType store;
  const auto info = store.remember(1, "t", "a", std::nullopt);
  store.clear();
  EXPECT_FALSE(store.take(info.token));
}

}  // namespace
}  // namespace corvane
