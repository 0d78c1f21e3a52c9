// The X11 clipboard against a real X server (Xvfb) and a real peer (xclip), both started by the test
// and stopped by their pids.
#include "platform/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/xvfb.h"

// Last: the X11 headers define macros that other headers must not see.
#include <X11/Xlib.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a finished child left behind. The status is the raw word from waitpid, not an exit code, so
// the tests compare it only with 0. It stays -1 when no child was started.
struct Output {
  std::string bytes;
  int status = -1;
};

// Runs a program to its end (at most 10 s) with `input` (a file) on standard input; its output as bytes.
Output capture(const std::string& program, const std::vector<std::string>& args, const fs::path& input = "/dev/null") {
  Output out;
  int ends[2];
  // O_CLOEXEC on both ends keeps the pipe itself from leaking into programs spawned later; a
  // leaked write end would hold back the end of file that the loop below waits for.
  if (::pipe2(ends, O_CLOEXEC) != 0) return out;
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  SpawnOptions options;
  options.stdin_fd = in;
  // The parent's own copy of this end is closed right after the spawn. While it stayed open, read
  // would not report end of file, even after the child had exited.
  options.stdout_fd = ends[1];
  options.stderr_fd = kNullStream;
  const Spawned child = spawn(program, args, options);
  ::close(ends[1]);
  ::close(in);
  if (!child) {
    ::close(ends[0]);
    return out;
  }
  // One deadline for the whole run: each poll gets only the time that is left, so a child that
  // drips out bytes cannot extend it.
  const auto until = Clock::now() + 10s;
  char buf[65536];
  for (;;) {
    pollfd p{ends[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // A poll result of 0 is the deadline, a negative one an error. Both kill the child, so that
    // the waitpid after the loop cannot hang on it.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::kill(child.pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(ends[0], buf, sizeof buf);
    // Zero is the end of the output, a negative value an error; either way the child is then
    // reaped and what was collected is returned.
    if (n <= 0) break;
    // Appended with an explicit length, so NUL bytes in an image or a text survive.
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  ::waitpid(child.pid, &out.status, 0);
  return out;
}

// A program left running, stopped and reaped by its pid.
class Running {
 public:
  Running() = default;
  Running(const std::string& program, const std::vector<std::string>& args, const fs::path& input = "/dev/null") {
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    SpawnOptions options;
    options.stdin_fd = in;
    options.stdout_fd = kNullStream;
    options.stderr_fd = kNullStream;
    pid_ = spawn(program, args, options).pid;
    ::close(in);
  }
  // The source gives up its pid; otherwise its destructor would kill the child that now belongs to
  // this object.
  Running(Running&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Running& operator=(Running&& other) noexcept {
    // The child held so far has to end first: once its pid is overwritten, nothing could stop or
    // reap it.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Running() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second stop harmless, such as the destructor's after TearDown has already stopped
    // the peer.
    pid_ = -1;
  }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// One virtual X server serves the whole suite, while each test opens its own clipboard connection
// and has its own scratch directory and peer. The clipboard under test is checked from outside:
// out() pastes through a separate xclip process, and copy_in_xclip() makes another process the
// selection owner.
class X11Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without xclip the pointer stays null, which SetUp takes as the sign to skip.
    if (fs::exists("/usr/bin/xclip")) xvfb_ = std::make_unique<test_support::Xvfb>();
  }
  static void TearDownTestSuite() { xvfb_.reset(); }
  static const std::string& display() { return xvfb_->display(); }

  void SetUp() override {
    // The null check has to come first, because display() dereferences the pointer.
    if (xvfb_ == nullptr || display().empty()) GTEST_SKIP() << "Xvfb or xclip is not installed";
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/cv-x11clip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work = tmpl;
    clip = open_x11_clipboard(display());
    ASSERT_NE(clip, nullptr);
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, so each step here copes with a
    // null clipboard, a peer that was never started and an empty path.
    clip.reset();
    peer.stop();
    if (!work.empty()) fs::remove_all(work);
  }

  // `xclip -o` of the display's clipboard, as a target.
  Output out(const std::string& target = {}) {
    std::vector<std::string> args = {"-display", display(), "-selection", "clipboard", "-o"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    return capture("/usr/bin/xclip", args);
  }

  // Another program copies `bytes` (as `target` when given) and keeps serving them.
  void copy_in_xclip(const std::string& bytes, const std::string& target = {}) {
    const fs::path input = work / "input";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the peer opens it.
    std::ofstream(input, std::ios::binary) << bytes;
    // With -quiet xclip stays in the foreground instead of forking, so the pid kept in peer is the
    // process that owns the selection, and stopping it really ends the ownership.
    std::vector<std::string> args = {"-display", display(), "-quiet", "-selection", "clipboard", "-i"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    // The peer before ends first, so that the change awaited below is the new peer's.
    if (peer.alive()) {
      // Taken before the stop: a count read afterwards might already include the loss of the
      // owner, and the wait would then run to its limit.
      const auto before = clip->change_count();
      peer.stop();
      wait_for_change(before);
    }
    peer.stop();
    const auto before = clip->change_count();
    peer = Running("/usr/bin/xclip", args, input);
    wait_for_change(before);
  }

  // Until the peer owns the selection, the clipboard still holds what it held before.
  void wait_for_change(std::optional<std::uint64_t> before) {
    // Gives up silently after 500 rounds of 10 ms, about 5 s; a change that never came shows in
    // the caller's expectations. Two empty counts are equal, so without a count the full time is
    // waited.
    for (int i = 0; i < 500 && clip->change_count() == before; ++i) std::this_thread::sleep_for(10ms);
  }

  Clipboard::Read read(std::string& text) {
    secret::String s;
    const Clipboard::Read r = clip->read_text(s);
    // Assigned whatever the result was, so the caller sees what the clipboard left in the string,
    // including nothing at all.
    text.assign(s.view());
    return r;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
    // Only a last line without a newline is added here: "a\nb\n" and "a\nb" both give two entries,
    // with no empty one at the end.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }

  static inline std::unique_ptr<test_support::Xvfb> xvfb_;

  fs::path work;
  std::unique_ptr<Clipboard> clip;
  Running peer;
};

TEST_F(X11Clipboard, ASecretIsServedInEveryTextFormWithTheManagersHint) {
  // The literal is split before "code" because a hex escape takes in every hex digit that follows,
  // and "c" is one.
  const std::string kSecret = "S3cret \xc3\xbcn\xc3\xaf" "code \xe2\x82\xac";
  ASSERT_TRUE(clip->write_secret(kSecret));
  EXPECT_EQ(out().bytes, kSecret);
  EXPECT_EQ(out("UTF8_STRING").bytes, kSecret);
  EXPECT_EQ(out("text/plain;charset=utf-8").bytes, kSecret);
  EXPECT_EQ(out("STRING").bytes, "S3cret \xfcn\xef" "code ?");  // Latin-1; the euro sign has none
  EXPECT_EQ(out("x-kde-passwordManagerHint").bytes, "secret");
  EXPECT_EQ(lines(out("TARGETS").bytes), (std::vector<std::string>{"TARGETS", "UTF8_STRING", "STRING", "TEXT",
                                                                    "text/plain;charset=utf-8",
                                                                    "x-kde-passwordManagerHint"}));
  // The refusal is visible only in xclip's exit status.
  EXPECT_NE(out("image/png").status, 0);  // a target we do not serve is refused
  std::string text;
  EXPECT_EQ(read(text), Clipboard::Read::Text);  // our own selection, read without a round trip
  EXPECT_EQ(text, kSecret);

  // A plain write after a secret must drop the hint, both from the list of targets and as a target
  // asked for directly.
  ASSERT_TRUE(clip->write_text("plain text"));
  EXPECT_EQ(out().bytes, "plain text");
  const auto targets = lines(out("TARGETS").bytes);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "x-kde-passwordManagerHint"), 0);
  EXPECT_NE(out("x-kde-passwordManagerHint").status, 0);
}

TEST_F(X11Clipboard, ClearingServesEmptyTextEvenOverAnotherOwner) {
  copy_in_xclip("the user's text");
  ASSERT_TRUE(clip->clear());
  const Output cleared = out();
  // Clearing leaves an owner that serves an empty text. With no owner at all, xclip would report
  // an error instead of exiting with 0.
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.bytes, "");
  // Starts non-empty, so the check below proves that the read replaced it.
  std::string text = "x";
  EXPECT_EQ(read(text), Clipboard::Read::Text);
  EXPECT_EQ(text, "");
  // The other owner lost the selection and ended.
  for (int i = 0; i < 300 && peer.alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(peer.alive());
}

TEST_F(X11Clipboard, ReadsAnotherProgramsTextByItsBestTarget) {
  // An empty target leaves the choice to xclip. The expected text is always UTF-8: the Latin-1
  // byte E9 becomes C3 A9, and the invalid byte FF becomes U+FFFD (EF BF BD). A million bytes are
  // still returned, whereas the 2,097,152 bytes sent in pieces are reported as OtherText with an
  // empty string.
  struct Case {
    const char* name;
    std::string bytes;
    std::string target;
    Clipboard::Read read;
    std::string text;
  } cases[] = {
      {"UTF-8 text", "hello w\xc3\xb6rld\n", "", Clipboard::Read::Text, "hello w\xc3\xb6rld\n"},
      {"Latin-1 text offered as STRING only", "caf\xe9", "STRING", Clipboard::Read::Text, "caf\xc3\xa9"},
      {"invalid UTF-8", "a\xff" "b", "UTF8_STRING", Clipboard::Read::Text, "a\xef\xbf\xbd" "b"},
      {"an image", std::string("\x89PNG\r\n\x1a\n", 8), "image/png", Clipboard::Read::NoText, ""},
      {"a text of a million bytes", std::string(1'000'000, 't'), "", Clipboard::Read::Text, std::string(1'000'000, 't')},
      {"a text sent in pieces", std::string(2u << 20, 'p'), "", Clipboard::Read::OtherText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_in_xclip(c.bytes, c.target);
    std::string text;
    const auto start = Clock::now();
    EXPECT_EQ(read(text), c.read);
    EXPECT_LT(Clock::now() - start, kX11AnswerLimit);
    EXPECT_EQ(text.size(), c.text.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print a million characters; the size
    // check above gives the useful number.
    EXPECT_TRUE(text == c.text);
  }
  // The text sent in pieces was taken to its end: its owner still serves others.
  const Output big = out();
  EXPECT_EQ(big.bytes.size(), 2u << 20);

  peer.stop();  // the owner ends: nobody holds the clipboard
  // The server reports the lost owner in its own time, so NoText is awaited for up to 100 tries
  // before it is required below.
  for (int i = 0; i < 100; ++i) {
    std::string text;
    if (read(text) == Clipboard::Read::NoText) break;
    std::this_thread::sleep_for(10ms);
  }
  std::string text;
  EXPECT_EQ(read(text), Clipboard::Read::NoText);
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersIsUnreadableWithinTheLimit) {
  Display* other = XOpenDisplay(display().c_str());
  ASSERT_NE(other, nullptr);
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  XSetSelectionOwner(other, clipboard, window, CurrentTime);
  // The query is a round trip, so it also sends the buffered ownership request. From then on,
  // requests for the selection reach a client that does not handle them.
  ASSERT_EQ(XGetSelectionOwner(other, clipboard), window);  // and it reads no event from here on

  std::string text;
  const auto start = Clock::now();
  EXPECT_EQ(read(text), Clipboard::Read::Unreadable);
  const auto took = Clock::now() - start;
  // The lower bound shows that the read really waited for an answer; the upper one allows 200 ms
  // of scheduling on top of the limit.
  EXPECT_GE(took, 500ms);
  EXPECT_LE(took, kX11AnswerLimit + 200ms);
  // Writing and clearing need no answer from it.
  EXPECT_TRUE(clip->write_secret("s3cret"));
  EXPECT_EQ(out().bytes, "s3cret");
  XCloseDisplay(other);
}

TEST_F(X11Clipboard, ChangesAreCountedAsOwnersChange) {
  const auto start = clip->change_count();
  ASSERT_TRUE(start.has_value());  // the virtual display has XFixes
  ASSERT_TRUE(clip->write_secret("one"));
  // The write may return before its change is counted, so up to 3 s are allowed.
  for (int i = 0; i < 300 && clip->change_count() == start; ++i) std::this_thread::sleep_for(10ms);
  const auto after_write = clip->change_count();
  // An empty optional sorts below every value, so this would also fail if the count had been lost.
  EXPECT_GT(after_write, start);
  copy_in_xclip("two");
  EXPECT_GT(clip->change_count(), after_write);
  // A count without a change does not move.
  const auto settled = clip->change_count();
  std::string text;
  EXPECT_EQ(read(text), Clipboard::Read::Text);
  EXPECT_EQ(text, "two");
  // Leaves time for a late notification: neither the read nor the pause may move the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clip->change_count(), settled);
}

TEST_F(X11Clipboard, CallersOnManyThreadsAreAllAnswered) {
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run; the
    // rest may be references because every thread is joined before they go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string mine = "thread " + std::to_string(t) + " copy " + std::to_string(i);
        if (clip->write_secret(mine)) ++answered;
        secret::String text;
        // The text itself is not compared: another thread may have written or cleared in between.
        // A cleared clipboard still reads as Text, so each of the 300 calls has to succeed.
        if (clip->read_text(text) == Clipboard::Read::Text) ++answered;
        if (clip->clear()) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 4 * 25 * 3);
}

TEST(X11ClipboardOpen, NoDisplayNoClipboard) {
  const auto start = Clock::now();
  // No server listens on this display number, so the open must fail with null, and promptly.
  EXPECT_EQ(open_x11_clipboard(":65000"), nullptr);
  EXPECT_LT(Clock::now() - start, kX11AnswerLimit + 100ms);
}

// Broken UTF-8 is replaced, not refused: a lone lead byte C3 gives one U+FFFD, while the encoded
// surrogate ED A0 80 gives three, one for each byte. The NUL case passes its length of 10, because
// a plain literal would end at the NUL.
TEST(SelectionText, DecodedAndEncodedAtTheBoundary) {
  struct Case {
    std::string bytes;
    TextEncoding encoding;
    std::string utf8;
  } cases[] = {
      {"plain", TextEncoding::Utf8, "plain"},
      {"\xc3\xa9\xe2\x82\xac", TextEncoding::Utf8, "\xc3\xa9\xe2\x82\xac"},
      {"a\xc3" "b\xed\xa0\x80", TextEncoding::Utf8, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xe9\xff", TextEncoding::Latin1, "caf\xc3\xa9\xc3\xbf"},
      {std::string("nul\0inside", 10), TextEncoding::Utf8, std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    secret::String out;
    decode_selection_text(c.bytes, c.encoding, out);
    EXPECT_EQ(std::string(out.view()), c.utf8);
  }
  secret::String latin1;
  // The three bytes of the euro sign become a single question mark, and so does the invalid byte
  // FF.
  encode_latin1("caf\xc3\xa9 \xe2\x82\xac \xff", latin1);
  EXPECT_EQ(std::string(latin1.view()), "caf\xe9 ? ?");
}

}  // namespace
}  // namespace corvane::platform
