/*
 * Tests that one process per folder becomes the instance and that later starts pass it their
 * arguments and working directory. acquire() either returns Primary with an instance object, hands
 * the message over, or fails with an error; a primary answers others only after serve() has been
 * given a callback. All starts run inside the test process, each test in a fresh temporary folder.
 * The rest covers a leftover socket, folder permissions, user ids, timing, and the message format.
 */
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// dir_ is only named in SetUp(), not created, so acquire() has to create it unless a test does so
// first.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-single-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/instance";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The user id is the one expected of the other side; tests that need a mismatch build the
  // options by hand.
  SingleInstance::Options options(std::chrono::milliseconds timeout = 2000ms) const {
    return {dir_, ::geteuid(), timeout};
  }

  // Records what the instance receives.
  struct Inbox {
    // The callback runs on another thread while the test thread is inside acquire(), hence the
    // lock. all() returns a copy that can be read without it.
    std::mutex mutex;
    std::vector<Handover> received;
    void add(Handover h) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(h));
    }
    std::vector<Handover> all() {
      std::lock_guard lock(mutex);
      return received;
    }
  };

  std::string root_;
  std::string dir_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverArgumentsAndFolder) {
  auto first = SingleInstance::acquire(options(), {{"corvane"}, "/"});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  Inbox inbox;
  ASSERT_TRUE(first.instance->serve([&](Handover h) { inbox.add(std::move(h)); }));

  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Holds non-ASCII UTF-8 bytes, which must arrive unchanged.
  const Handover second{{"corvane", "--hidden", "caf\xc3\xa9"}, "/home/x"};
  auto result = SingleInstance::acquire(options(), second);
  EXPECT_EQ(result.outcome, SingleInstance::Outcome::HandedOver) << result.error;
  EXPECT_EQ(result.instance, nullptr);
  // Checked without waiting: HandedOver must mean that the callback has already run.
  ASSERT_EQ(inbox.all().size(), 1u);
  EXPECT_EQ(inbox.all()[0], second);

  // Once the instance ends, the next start becomes the instance.
  first.instance.reset();
  // Ending the instance must remove its socket, not just stop listening.
  EXPECT_FALSE(fs::exists(dir_ + "/instance.sock"));
  auto third = SingleInstance::acquire(options(), {});
  EXPECT_EQ(third.outcome, SingleInstance::Outcome::Primary) << third.error;
}

TEST_F(SingleInstanceTest, StaleSocketIsReplaced) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // A socket left by an instance that died: bound, then closed without unlinking.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/instance.sock";
  // Fits easily: the path has 44 characters, and sun_path holds 108 bytes on Linux.
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Closing a bound socket leaves its file, so the path exists but connecting to it is refused.
  ASSERT_TRUE(fs::exists(path));

  auto first = SingleInstance::acquire(options(), {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  Inbox inbox;
  ASSERT_TRUE(first.instance->serve([&](Handover h) { inbox.add(std::move(h)); }));
  auto second = SingleInstance::acquire(options(), {{"corvane"}, "/tmp"});
  EXPECT_EQ(second.outcome, SingleInstance::Outcome::HandedOver) << second.error;
  // Shows that the new instance listens at the same path, in place of the dead socket.
  EXPECT_EQ(inbox.all().size(), 1u);
}

TEST_F(SingleInstanceTest, LooseFolderIsMadePrivateAndForeignFolderRefused) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0777), 0);
  // mkdir() is subject to the umask, so 0777 may come out as 0755; chmod() sets the loose mode for
  // certain.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto first = SingleInstance::acquire(options(), {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Given up first, so that the next start is judged on the folder's owner and not on a running
  // instance.
  first.instance.reset();

  // A folder owned by another user is never used.
  ASSERT_EQ(::chown(dir_.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
  auto other = SingleInstance::acquire(options(), {});
  EXPECT_EQ(other.outcome, SingleInstance::Outcome::Failed);
  EXPECT_FALSE(other.error.empty());

  // Nor a link to a folder.
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(dir_, link);
  auto linked = SingleInstance::acquire({link, ::geteuid(), 2000ms}, {});
  EXPECT_EQ(linked.outcome, SingleInstance::Outcome::Failed);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefusedOnBothSides) {
  // The instance expects peers of another user id: our hand-over is not taken.
  auto strict = SingleInstance::acquire({dir_, ::geteuid() + 1, 2000ms}, {});
  // The folder belongs to our own id and this is still expected to be Primary: the id in the
  // options concerns peers, not the folder.
  ASSERT_EQ(strict.outcome, SingleInstance::Outcome::Primary) << strict.error;
  std::atomic<int> calls{0};
  ASSERT_TRUE(strict.instance->serve([&](Handover) { ++calls; }));
  // The shorter limit keeps the expected failure from holding up the test.
  auto refused = SingleInstance::acquire(options(500ms), {{"corvane"}, "/"});
  EXPECT_EQ(refused.outcome, SingleInstance::Outcome::Failed);
  EXPECT_EQ(calls.load(), 0);
  // Frees the folder, or the next start could not become Primary.
  strict.instance.reset();

  // A second start expecting another user id does not talk to our instance.
  auto first = SingleInstance::acquire(options(), {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  ASSERT_TRUE(first.instance->serve([&](Handover) { ++calls; }));
  auto wary = SingleInstance::acquire({dir_, ::geteuid() + 1, 500ms}, {{"corvane"}, "/"});
  EXPECT_EQ(wary.outcome, SingleInstance::Outcome::Failed);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(SingleInstanceTest, InstanceNotYetListeningIsWaitedFor) {
  auto first = SingleInstance::acquire(options(), {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  Inbox inbox;
  // The second start arrives while the instance holds the lock but does not answer yet.
  auto second = std::async(std::launch::async, [&] { return SingleInstance::acquire(options(), {{"b"}, "/"}); });
  // Gives the second start time to meet the silent instance, while staying far below its 2000 ms
  // limit.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(first.instance->serve([&](Handover h) { inbox.add(std::move(h)); }));
  EXPECT_EQ(second.get().outcome, SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(inbox.all().size(), 1u);
}

TEST_F(SingleInstanceTest, SimultaneousFirstStartsElectOneInstance) {
  constexpr int kStarts = 6;
  std::vector<std::future<SingleInstance::Result>> starts;
  std::promise<void> go;
  // A shared future, since all the tasks wait on it; set_value() then releases them together to
  // make them collide.
  auto ready = go.get_future().share();
  Inbox inbox;
  std::atomic<int> primaries{0};
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [&, i] {
      ready.wait();
      auto r = SingleInstance::acquire(options(), {{std::to_string(i)}, "/"});
      if (r.outcome == SingleInstance::Outcome::Primary) {
        ++primaries;
        // Served inside the task, because the other starts cannot finish until someone answers.
        // Leaving it until the results are collected could block on a start that is still waiting.
        r.instance->serve([&](Handover h) { inbox.add(std::move(h)); });
      }
      // The result carries the instance out of the task. If it were destroyed here, a slower start
      // would find nobody and become a second primary.
      return r;
    }));
  }
  go.set_value();
  int handed = 0;
  std::vector<SingleInstance::Result> results;
  for (auto& s : starts) results.push_back(s.get());
  for (auto& r : results) handed += r.outcome == SingleInstance::Outcome::HandedOver;
  EXPECT_EQ(primaries.load(), 1);
  // Of 6 starts, one is Primary and the other 5 hand over, so 5 messages must arrive.
  EXPECT_EQ(handed, kStarts - 1);
  EXPECT_EQ(inbox.all().size(), static_cast<std::size_t>(kStarts - 1));
}

TEST(Handover, MessageRoundTripAndStrictDecoding) {
  // The quote, backslash and newline have to be escaped in JSON and come back as they were.
  const Handover h{{"corvane", "--hidden", "a\"b\\c\n"}, "/home/u"};
  EXPECT_EQ(decode_handover(encode_handover(h)), h);
  // Fixes the exact text: args before cwd, with no spaces.
  EXPECT_EQ(encode_handover({{"x"}, "/"}), R"({"args":["x"],"cwd":"/"})");
  // Each text breaks one rule: the message must be an object with both keys, args a list of
  // strings, cwd a string, and no key unknown or repeated.
  const char* bad[] = {
      "",
      "[]",
      R"({"args":["x"]})",
      R"({"cwd":"/"})",
      R"({"args":"x","cwd":"/"})",
      R"({"args":[1],"cwd":"/"})",
      R"({"args":[["x"]],"cwd":"/"})",
      R"({"args":[],"cwd":null})",
      R"({"args":[],"cwd":"/","more":1})",
      R"({"args":[],"cwd":"/","cwd":"/x"})",
  };
  for (const char* text : bad) EXPECT_EQ(decode_handover(text), std::nullopt) << text;
}

}  // namespace
}  // namespace corvane::platform
