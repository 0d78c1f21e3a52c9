#include "shield/clipboard.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_clipboard.h"
#include "remote/autotype.h"

namespace corvane {
namespace {

using platform::Clipboard;
using platform::RecordingClipboard;
using Calls = std::vector<std::string>;
using std::chrono::seconds;

// Clear timers that fire only when the test says so.
class FakeTimers {
 public:
  struct Timer {
    seconds delay;
    std::function<void()> fire;
  };

  clipboard::SecretClipboard::Scheduler scheduler() {
    return [this](seconds delay, std::function<void()> fire) { timers.push_back({delay, std::move(fire)}); };
  }

  std::vector<Timer> timers;
};

class SecretClipboardTest : public ::testing::Test {
 protected:
  // The program copies a secret; the log starts after it.
  void copy_secret() {
    ASSERT_TRUE(owner->copy("s3cret", 30).ok());
    clip.clear_calls();
  }

  RecordingClipboard clip;
  FakeTimers timers;
  std::shared_ptr<clipboard::SecretClipboard> owner = clipboard::SecretClipboard::create(clip.opener(), timers.scheduler());
};

TEST_F(SecretClipboardTest, NothingRememberedNeverTouchesTheClipboard) {
  clip.put_text("user text");
  owner->clear_if_ours();
  EXPECT_TRUE(clip.calls().empty());
  EXPECT_EQ(clip.content().text, "user text");
}

TEST_F(SecretClipboardTest, ClearIfOursEmptiesOnlyOurOwnSecret) {
  struct Case {
    const char* name;
    void (*change)(RecordingClipboard&);  // what happened to the clipboard after our copy
    bool cleared;
  } cases[] = {
      {"still our secret", [](RecordingClipboard&) {}, true},
      {"the user copied text", [](RecordingClipboard& c) { c.put_text("hello"); }, false},
      {"the user copied the secret's first letters", [](RecordingClipboard& c) { c.put_text("s3cre"); }, false},
      {"the user copied an image", [](RecordingClipboard& c) { c.put_other(); }, false},
      {"a text too large to take", [](RecordingClipboard& c) { c.put_large_text(); }, false},
      // Whatever could not be read is not known to be ours: a lock road leaves it.
      {"content that cannot be read", [](RecordingClipboard& c) { c.put_unreadable(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_secret();
    c.change(clip);
    const auto before = clip.content();
    owner->clear_if_ours();
    EXPECT_EQ(clip.calls(), c.cleared ? (Calls{"read", "clear"}) : (Calls{"read"}));
    if (c.cleared) {
      EXPECT_EQ(clip.content().text, "");
    } else {
      EXPECT_EQ(clip.content().kind, before.kind);
      EXPECT_EQ(clip.content().text, before.text);
    }
    // The digest is forgotten in every case: a second call does nothing.
    clip.clear_calls();
    owner->clear_if_ours();
    EXPECT_TRUE(clip.calls().empty());
  }
}

TEST_F(SecretClipboardTest, AFailedClearKeepsTheDigestForTheNextTry) {
  copy_secret();
  clip.set_clear_works(false);
  owner->clear_if_ours();
  EXPECT_EQ(clip.content().text, "s3cret");
  EXPECT_TRUE(owner->is_ours("s3cret"));
  clip.set_clear_works(true);
  owner->clear_if_ours();
  EXPECT_EQ(clip.content().text, "");
  EXPECT_FALSE(owner->is_ours("s3cret"));
}

TEST_F(SecretClipboardTest, TheHandleOpensOnFirstUseAndAgainAfterAFailure) {
  clip.set_opens(false);
  EXPECT_EQ(owner->copy("s3cret", 30).error(), "clipboard_unavailable");
  EXPECT_FALSE(owner->is_ours("s3cret"));  // nothing remembered for a refused copy
  EXPECT_TRUE(timers.timers.empty());      // and no timer
  clip.set_opens(true);
  ASSERT_TRUE(owner->copy("s3cret", 30).ok());
  ASSERT_TRUE(owner->copy("other", 30).ok());
  EXPECT_EQ(clip.calls(), (Calls{"open", "open", "write", "write"}));  // opened once it worked
  EXPECT_TRUE(owner->is_ours("other"));
  EXPECT_FALSE(owner->is_ours("s3cret"));
  EXPECT_TRUE(clip.content().marked_secret);
}

TEST_F(SecretClipboardTest, AReaderSeesTheSecretOnlyAsOursAndARefusalKeepsTheOldDigest) {
  ASSERT_TRUE(owner->copy("first", 30).ok());
  const auto generation = owner->generation();
  // A reader (the clipboard watcher) that asks while the text goes out gets it already known as ours.
  std::thread reader;
  bool seen_as_ours = false;
  clip.set_during_write([&] {
    if (reader.joinable()) return;
    reader = std::thread([&] {
      const auto text = owner->read_text();
      seen_as_ours = text && text->view() == "second" && owner->is_ours(text->view());
    });
  });
  ASSERT_TRUE(owner->copy("second", 30).ok());
  reader.join();
  clip.set_during_write(nullptr);
  EXPECT_TRUE(seen_as_ours);

  clip.set_write_works(false);
  EXPECT_EQ(owner->copy("third", 30).error(), "clipboard_unavailable");
  EXPECT_FALSE(owner->is_ours("third"));
  EXPECT_TRUE(owner->is_ours("second"));  // the secret still on the clipboard stays known
  EXPECT_EQ(owner->generation(), generation + 1);
  EXPECT_EQ(timers.timers.size(), 2u);
}

// A lock road that reads the clipboard between a copy's remembering its digest and its writing
// the text sees the clipboard from before the copy. It must not forget the digest then: the secret
// that lands right after would be on the clipboard with no timer or lock road to take it off. Here
// the secret is copied a second time after the user copied a text of their own, and the lock road
// reads that text while the second copy waits to write.
TEST_F(SecretClipboardTest, ALockRoadDuringACopyLeavesItsSecretKnown) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    copy_secret();
    clip.put_text("the user's text");
    timers.timers.clear();
    // Another caller holds the clipboard (a read) until the lock road and the copy wait for it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> reading{false};
    clip.set_during_read([&] {
      if (!reading.exchange(true)) released.wait();
    });
    std::thread holder([&] { (void)owner->read_text(); });
    while (!reading) std::this_thread::yield();
    std::thread lock_road([&] { owner->clear_if_ours(); });
    std::this_thread::sleep_for(5ms);  // the lock road waits first
    std::thread copier([&] { EXPECT_TRUE(owner->copy("s3cret", 30).ok()); });
    std::this_thread::sleep_for(5ms);
    release.set_value();
    holder.join();
    lock_road.join();
    copier.join();
    clip.set_during_read(nullptr);
    // Whichever came first, the secret is either off already or taken off by its timer.
    ASSERT_EQ(timers.timers.size(), 1u);
    timers.timers[0].fire();
    EXPECT_EQ(clip.content().text, "");
    EXPECT_FALSE(owner->is_ours("s3cret"));
  }
}

// The state letter of a thread of this process: 'R' running, 'S' asleep (waiting for a lock, say).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

// A copy that waits for the clipboard (another caller is reading it) while a clear comes in: a lock
// road, the clear timer of the copy before, or the panic's clear_all. Whichever of the two gets the
// clipboard first, the new secret must never end up on it with its digest forgotten, where no timer
// or lock road would ever take it off. The reader clears right after its read, so the clear is
// ready the moment the clipboard is free, while the copy still has to wake up.
TEST_F(SecretClipboardTest, AClearWhileACopyWaitsNeverLeavesItsSecretUnknown) {
  enum class Clear { LockRoad, OlderTimer, All };
  const std::pair<const char*, Clear> cases[] = {
      {"a lock road", Clear::LockRoad}, {"the older copy's timer", Clear::OlderTimer}, {"clear_all", Clear::All}};
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    copy_secret();
    const std::function<void()> older_timer = timers.timers.back().fire;
    timers.timers.clear();
    clip.put_text("the user's text");
    const std::function<void()> clear = kind == Clear::OlderTimer ? older_timer
                                        : kind == Clear::All      ? std::function<void()>([&] { (void)owner->clear_all(); })
                                                                  : [&] { owner->clear_if_ours(); };

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> reading{false};
    clip.set_during_read([&] {
      if (!reading.exchange(true)) released.wait();
    });
    std::thread reader([&] {
      (void)owner->read_text();
      clear();
    });
    while (!reading) std::this_thread::yield();
    std::atomic<pid_t> copier_id{0};
    std::thread copier([&] {
      copier_id = gettid();
      EXPECT_TRUE(owner->copy("n3w s3cret", 30).ok());
    });
    // The copy has gone as far as it can while the read holds the clipboard: it sleeps on its lock.
    while (copier_id == 0 || thread_state(copier_id) != 'S') std::this_thread::yield();
    release.set_value();
    reader.join();
    copier.join();
    clip.set_during_read(nullptr);

    const bool on_clipboard = clip.content().text == "n3w s3cret";
    EXPECT_EQ(owner->is_ours("n3w s3cret"), on_clipboard) << "the secret is on the clipboard: " << on_clipboard;
    owner->clear_if_ours();  // the next lock road
    EXPECT_EQ(clip.content().text, "");
  }
}

TEST_F(SecretClipboardTest, TheClearTimerWaitsBetweenFiveAndThreeHundredSeconds) {
  const std::pair<std::uint64_t, seconds> cases[] = {
      {0, seconds(5)},     {4, seconds(5)},     {5, seconds(5)},
      {30, seconds(30)},   {300, seconds(300)}, {301, seconds(300)},
      {1000, seconds(300)}, {UINT64_MAX, seconds(300)},
  };
  for (const auto& [asked, waited] : cases) {
    SCOPED_TRACE(asked);
    timers.timers.clear();
    ASSERT_TRUE(owner->copy("s3cret", asked).ok());
    ASSERT_EQ(timers.timers.size(), 1u);
    EXPECT_EQ(timers.timers[0].delay, waited);
  }
}

TEST_F(SecretClipboardTest, OnlyTheTimerOfTheNewestCopyClears) {
  ASSERT_TRUE(owner->copy("A", 30).ok());
  ASSERT_TRUE(owner->copy("B", 30).ok());  // ten seconds later, say
  ASSERT_EQ(timers.timers.size(), 2u);
  clip.clear_calls();
  timers.timers[0].fire();  // A's time is up: B came since, so nothing happens
  EXPECT_TRUE(clip.calls().empty());
  EXPECT_EQ(clip.content().text, "B");
  timers.timers[1].fire();
  EXPECT_EQ(clip.calls(), (Calls{"read", "clear"}));
  EXPECT_EQ(clip.content().text, "");
  EXPECT_FALSE(owner->is_ours("B"));
}

TEST_F(SecretClipboardTest, TheTimerLeavesTheUsersTextAndForgetsTheDigest) {
  copy_secret();
  clip.put_text("the user's text");
  timers.timers.at(0).fire();
  EXPECT_EQ(clip.content().text, "the user's text");
  EXPECT_FALSE(owner->is_ours("s3cret"));
}

TEST_F(SecretClipboardTest, ClearAllEmptiesWhateverItHoldsAndForgets) {
  copy_secret();
  const auto generation = owner->generation();
  clip.put_text("user text");
  EXPECT_TRUE(owner->clear_all().ok());
  EXPECT_EQ(clip.content().text, "");
  EXPECT_FALSE(owner->is_ours("s3cret"));
  EXPECT_EQ(owner->generation(), generation + 1);

  clip.set_clear_works(false);
  EXPECT_EQ(owner->clear_all().error(), "clipboard_unavailable");
  EXPECT_EQ(owner->generation(), generation + 2);

  // A display that does not exist: the X11 clipboard cannot be opened, and says so.
  auto unopenable = clipboard::SecretClipboard::create([] { return platform::open_x11_clipboard(":65000"); },
                                                       timers.scheduler());
  EXPECT_EQ(unopenable->clear_all().error(), "clipboard_unavailable");
  EXPECT_EQ(unopenable->copy("s3cret", 30).error(), "clipboard_unavailable");
}

TEST_F(SecretClipboardTest, ClearAllCancelsThePendingTimers) {
  copy_secret();
  ASSERT_TRUE(owner->clear_all().ok());
  // The same secret copied again, for a long time: the first copy's timer must not take it off.
  ASSERT_TRUE(owner->copy("s3cret", 300).ok());
  clip.clear_calls();
  timers.timers.at(0).fire();
  EXPECT_TRUE(clip.calls().empty());
  EXPECT_EQ(clip.content().text, "s3cret");
  timers.timers.at(1).fire();
  EXPECT_EQ(clip.content().text, "");
}

TEST_F(SecretClipboardTest, AFailedTimerTakesTheSecretOffAtOnce) {
  auto failing = clipboard::SecretClipboard::create(
      clip.opener(), [](seconds, std::function<void()>) { throw std::runtime_error("no timer"); });
  EXPECT_EQ(failing->copy("s3cret", 30).error(), "clipboard_unavailable");
  EXPECT_EQ(clip.content().text, "");
  EXPECT_FALSE(failing->is_ours("s3cret"));
}

TEST_F(SecretClipboardTest, ReadTextGivesOnlyText) {
  struct Case {
    const char* name;
    void (*put)(RecordingClipboard&);
    std::optional<std::string> read;
  } cases[] = {
      {"text", [](RecordingClipboard& c) { c.put_text("hello"); }, "hello"},
      {"an image", [](RecordingClipboard& c) { c.put_other(); }, std::nullopt},
      {"a text too large", [](RecordingClipboard& c) { c.put_large_text(); }, std::nullopt},
      {"unreadable", [](RecordingClipboard& c) { c.put_unreadable(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.put(clip);
    const auto text = owner->read_text();
    EXPECT_EQ(text ? std::optional<std::string>(std::string(text->view())) : std::nullopt, c.read);
  }
  clip.set_opens(false);
  EXPECT_FALSE(owner->read_text());
}

// A read asked for while another is under way (the watcher's, say, on an owner slow to answer)
// takes that read's outcome instead of waiting for a second one.
TEST_F(SecretClipboardTest, AReadDuringAnotherSharesItsOutcome) {
  clip.put_text("hello");
  std::promise<void> first_reading;
  std::atomic<int> reads{0};
  clip.set_during_read([&] {
    if (reads.fetch_add(1) == 0) {
      first_reading.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the second caller is waiting by now
    }
  });
  auto first = std::async(std::launch::async, [&] { return owner->read_text(); });
  first_reading.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return owner->read_text(); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view(), "hello");
  EXPECT_EQ(b->view(), "hello");
  EXPECT_EQ(reads.load(), 1);
  clip.set_during_read(nullptr);

  // The next read, once none is under way, reads the clipboard again.
  clip.put_text("later");
  const auto c = owner->read_text();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->view(), "later");
}

TEST_F(SecretClipboardTest, ReadForRemoteLeavesOutOurSecretAndTextsOutsideItsSize) {
  copy_secret();
  EXPECT_FALSE(owner->read_for_remote());
  for (std::size_t size : {std::size_t{1}, std::size_t{65'536}}) {
    clip.put_text(std::string(size, 'x'));
    const auto remote = owner->read_for_remote();
    ASSERT_TRUE(remote) << size;
    EXPECT_EQ(remote->text.size(), size);
    EXPECT_EQ(remote->digest, clipboard::digest(std::string(size, 'x')));
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{65'537}}) {
    clip.put_text(std::string(size, 'x'));
    EXPECT_FALSE(owner->read_for_remote()) << size;
  }
}

TEST_F(SecretClipboardTest, ARemoteTextIsNeverOurs) {
  EXPECT_EQ(owner->set_from_remote("").error(), "invalid");
  EXPECT_EQ(owner->set_from_remote(std::string(65'537, 'r')).error(), "invalid");
  copy_secret();  // with a pending clear timer
  const auto generation = owner->generation();
  const auto d = owner->set_from_remote(std::string(65'536, 'r'));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, clipboard::digest(std::string(65'536, 'r')));
  EXPECT_EQ(clip.calls(), (Calls{"write_text"}));
  EXPECT_FALSE(clip.content().marked_secret);
  EXPECT_FALSE(owner->is_ours(std::string(65'536, 'r')));
  EXPECT_EQ(owner->generation(), generation);
  // The earlier copy's timer still runs: it finds another text, leaves it, forgets our digest.
  timers.timers.at(0).fire();
  EXPECT_EQ(clip.content().text, std::string(65'536, 'r'));
  EXPECT_FALSE(owner->is_ours("s3cret"));
  owner->clear_if_ours();  // a lock road
  EXPECT_EQ(clip.content().text, std::string(65'536, 'r'));

  clip.set_write_works(false);
  EXPECT_EQ(owner->set_from_remote("r").error(), "clipboard_unavailable");
}

TEST(ClipboardDigest, IsTheSha256OfTheBytes) {
  const auto d = clipboard::digest("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(AutoTypeStore, TokensAreTakenOnceExactlyAndWithinTheirLife) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  autotype::AutoType store([&] { return now; });
  const auto info = store.remember({"xterm", 7}, "Terminal\x07", "xterm", std::nullopt);
  EXPECT_EQ(info.token.size(), 24u);
  EXPECT_EQ(info.title, "Terminal");
  EXPECT_EQ(json::compact(info.to_json()), R"({"token":")" + info.token + R"(","title":"Terminal","app":"xterm"})");

  EXPECT_FALSE(store.take(info.token.substr(0, 23)));
  EXPECT_FALSE(store.take(info.token + "0"));
  auto taken = store.take(info.token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->handle, (autotype::Handle{"xterm", 7}));
  EXPECT_FALSE(store.take(info.token));  // at most once

  const auto second = store.remember({"b", 8}, "B", "b", "example.org");
  now += std::chrono::milliseconds(119'999);
  const auto third = store.remember({"c", 9}, "C", "c", std::nullopt);  // replaces the second
  EXPECT_FALSE(store.take(second.token));
  now += std::chrono::seconds(120);
  EXPECT_FALSE(store.take(third.token));  // 120 s old
  now -= std::chrono::milliseconds(1);
  EXPECT_TRUE(store.take(third.token));  // it stayed; 119.999 s old still counts
}

TEST(AutoTypeStore, ClearForgetsTheTarget) {
  autotype::AutoType store;
  const auto info = store.remember({"a", 1}, "t", "a", std::nullopt);
  store.clear();
  EXPECT_FALSE(store.take(info.token));
}

}  // namespace
}  // namespace corvane
