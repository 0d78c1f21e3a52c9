/*
 * Exercises the link between the browser side and the desktop program from the bottom up:
 * extension ids and origins, the data folder, the connection file, the line protocol and the log.
 * Most checks are tables whose rows sit on either side of a limit. The protocol tests run over
 * real socket pairs, and the reader table sends the same bytes through both LineReader and
 * LineSplitter, so the two must agree on what counts as a line. Tests of the data folder and the
 * log start from a LinkHome and then change HOME, which is state of the whole process.
 */
#include "browser/browser_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/wire.h"
#include "support/link_support.h"

namespace corvane::browser_link {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LinkHome;

const std::string kA32(32, 'a');

// An id is exactly 32 letters from a to p, and an origin is the prefix, one id and a single
// closing slash. No text passes both checks: a bare id is not an origin, nor the other way round.
TEST(ExtensionOrigin, IdsAndOriginsTable) {
  struct Case {
    std::string text;
    bool id;
    bool origin;
  };
  const Case cases[] = {
      {kA32, true, false},
      {"abcdefghijklmnopponmlkjihgfedcba", true, false},
      {std::string(31, 'a'), false, false},
      {std::string(33, 'a'), false, false},
      {std::string(31, 'a') + "q", false, false},
      {std::string(31, 'a') + "A", false, false},
      {"", false, false},
      {"chrome-extension://" + kA32 + "/", false, true},
      {"chrome-extension://" + kA32, false, false},
      {"chrome-extension://" + std::string(31, 'a') + "/", false, false},
      {"chrome-extension://" + std::string(31, 'a') + "q/", false, false},
      {"chrome-extension://" + kA32 + "//", false, false},
      {"chrome-extension://" + kA32 + "/x", false, false},
      {"chrome-extension:/" + kA32 + "/", false, false},
      {" chrome-extension://" + kA32 + "/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_extension_id(c.text), c.id) << c.text;
    EXPECT_EQ(valid_origin(c.text), c.origin) << c.text;
  }
  EXPECT_EQ(origin_id("chrome-extension://" + kA32 + "/"), kA32);
}

// data_dir gives different answers here within one process, so it must look at HOME on each call
// and not keep its first result. A relative, empty or unset HOME gives no folder at all.
TEST(ExtensionOrigin, DataFolderComesFromAnAbsoluteHomeOnly) {
  LinkHome home;
  EXPECT_EQ(data_dir(), home.data());
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(data_dir(), std::nullopt);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(data_dir(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(data_dir(), std::nullopt);
}

TEST(ConnectionFile, WrittenCompactAndReadInAnyOrder) {
  Endpoint e;
  e.port = 4321;
  e.token = secret::String(std::string(64, 'f'));
  EXPECT_EQ(endpoint_json(e).view(), R"({"port":4321,"token":")" + std::string(64, 'f') + "\"}");

  // A nullopt port means the whole text is refused, not just the port. 70000 must fail rather than
  // wrap: cut down to 16 bits it would become 4464, a port that looks valid. Likewise 80.5 must
  // not be rounded to 80.
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {R"({"token":"t","x":[1],"port":80})", 80},
      {R"({"port":65535,"token":""})", 65535},
      {R"({"port":80})", std::nullopt},
      {R"({"token":"t"})", std::nullopt},
      {R"({"port":70000,"token":"t"})", std::nullopt},
      {R"({"port":"80","token":"t"})", std::nullopt},
      {R"({"port":-1,"token":"t"})", std::nullopt},
      {R"({"port":80.5,"token":"t"})", std::nullopt},
      {R"({"port":80,"token":7})", std::nullopt},
      {R"([80,"t"])", std::nullopt},
      {R"({"port":80,"token":"t")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_endpoint(c.text);
    EXPECT_EQ(read ? std::optional<std::uint16_t>(read->port) : std::nullopt, c.port) << c.text;
  }
  EXPECT_EQ(read_endpoint(R"({"token":"abc","port":80})")->token.view(), "abc");
}

// Feeds `bytes` into one end of a socket pair from another thread (then closes it) and reads lines
// from the other end until one fails.
std::vector<std::optional<json::Value>> lines_of(const std::string& bytes) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fd::Owned reading(pair[0]);
  // Writing needs its own thread because a line of 65,537 bytes may not fit in the socket's
  // buffer, and a blocked send would then wait for a read that never starts. The thread owns its
  // end, so finishing closes it and the reader sees the end of the stream. `bytes` is held by
  // reference, which is sound because of the join before returning.
  std::thread writer([fd = pair[1], &bytes] {
    fd::Owned writing(fd);
    (void)wire::send_all(writing.get(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  });
  LineReader reader(reading.get());
  std::vector<std::optional<json::Value>> out;
  for (;;) {
    // The failed read is stored too, so the result has one entry more than the objects read and
    // its last entry is empty.
    out.push_back(reader.read_line());
    if (!out.back()) break;
  }
  writer.join();
  return out;
}

// An object line of exactly `size` bytes, its newline included.
std::string line_of_size(std::size_t size) {
  // The frame is 8 characters and the newline 1, so a size of 65536 takes 65527 x's. Sizes below 9
  // would make the subtraction wrap.
  const std::string frame = R"({"p":""})";
  return R"({"p":")" + std::string(size - frame.size() - 1, 'x') + "\"}\n";
}

TEST(LineProtocol, ReaderTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t objects;  // lines read before the first failure
  };
  // 200 arrays inside one object. The JSON is well formed, so only the depth limit can refuse it.
  std::string deep(200, '[');
  deep = R"({"a":)" + deep + std::string(200, ']') + "}\n";
  const Case cases[] = {
      {"a line of exactly 65,536 bytes", line_of_size(65536), 1},
      {"one byte more", line_of_size(65537), 0},
      {"a last line without its newline", R"({"a":1})", 0},
      {"an array", "[1]\n", 0},
      {"a number", "5\n", 0},
      {"invalid JSON", "{bad\n", 0},
      {"an empty line", "\n", 0},
      {"white space around the object", " \t{\"a\":1} \r\n", 1},
      {"two lines in one write, then a broken one", "{\"a\":1}\n{\"b\":2}\n{\"c\":", 2},
      {"nesting beyond the depth limit", deep, 0},
      {"nothing at all", "", 0},
  };
  // The link server's splitter, given the bytes in pieces of these sizes: the objects until the first
  // line that fails (or none is whole any more).
  const auto split = [](std::string_view bytes, std::size_t piece) {
    LineSplitter splitter;
    std::size_t objects = 0;
    while (!bytes.empty()) {
      std::string_view chunk = bytes.substr(0, piece);
      bytes.remove_prefix(chunk.size());
      while (!chunk.empty()) {
        // take shortens `chunk` by what it used, which is what ends this loop. One chunk may hold
        // several lines, hence the repeated calls.
        const auto step = splitter.take(chunk);
        if (step.kind == LineSplitter::Step::Kind::TooLong) return objects;
        // The start of an unfinished line stays in the splitter, so a line cut between two pieces
        // is still joined up.
        if (step.kind == LineSplitter::Step::Kind::More) continue;
        if (!parse_line(step.line)) return objects;
        ++objects;
      }
    }
    return objects;
  };
  for (const auto& c : cases) {
    const auto out = lines_of(c.bytes);
    EXPECT_EQ(out.size(), c.objects + 1) << c.name;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_TRUE(out[i] && out[i]->is_object()) << c.name;
    // Pieces of 1 byte cut at each possible place, such as between \r and \n. The last size is
    // larger than the input, so everything arrives in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, kReadBuffer, c.bytes.size() + 1}) {
      EXPECT_EQ(split(c.bytes, piece), c.objects) << c.name << ", in pieces of " << piece;
    }
  }
  // Past the limit the splitter gives up at once, before the newline that would end the line.
  LineSplitter splitter;
  // The limit counts the newline, so this many bytes without one can no longer become a valid
  // line, whatever follows.
  std::string full(kMaxLine, 'x');
  std::string_view at_limit = full;
  EXPECT_EQ(splitter.take(at_limit).kind, LineSplitter::Step::Kind::TooLong);
  EXPECT_EQ(at_limit.size(), kMaxLine);  // nothing taken
  const auto two = lines_of("{\"a\":1}\n{\"b\":2}\n");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ((*two[0])["a"], 1);
  EXPECT_EQ((*two[1])["b"], 2);
}

TEST(LineProtocol, TheDeadlineBoundsTheWholeLineNotEachRead) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fd::Owned reading(pair[0]), writing(pair[1]);
  std::atomic<bool> stop{false};
  // One byte every 50 ms: each read finds something long before its own time would run out.
  std::thread trickle([&] {
    // No newline is ever sent, so the line cannot complete and only the deadline can end the read.
    // A timeout that began again with each byte would keep being renewed.
    while (!stop) {
      (void)::send(writing.get(), "{", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  LineReader reader(reading.get());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.read_line(std::chrono::steady_clock::now() + 400ms), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // Must come before the join, or the thread would go on sending and the join would never return.
  stop = true;
  trickle.join();
  // 10 ms of slack below the 400 ms allows for rounding in the wait; the wide upper bound allows
  // for a busy machine.
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 1500ms);
}

TEST(LineProtocol, WriterSendsCompactSortedLines) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fd::Owned a(pair[0]), b(pair[1]);
  ASSERT_TRUE(write_line(a.get(), json::Value::parse(R"({"type":"x","id":"r1","a":{"z":1,"b":[1,2]}})")));
  ASSERT_TRUE(write_line(a.get(), error_answer("desktop_unavailable", 7)));
  ASSERT_TRUE(write_line(a.get(), error_answer("desktop_no_reply", id_of(json::Value::object()))));
  // Closing the writing end lets the loop below reach end of file; otherwise its last read would
  // block. The three lines are short enough to wait in the socket's buffer until then.
  a.reset();
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = ::read(b.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got,
            "{\"a\":{\"b\":[1,2],\"z\":1},\"id\":\"r1\",\"type\":\"x\"}\n"
            "{\"error\":\"desktop_unavailable\",\"id\":7,\"type\":\"error\"}\n"
            "{\"error\":\"desktop_no_reply\",\"id\":null,\"type\":\"error\"}\n");
  // The other side is gone: a write fails instead of raising SIGPIPE.
  b.reset();
  int again[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
  fd::Owned c(again[0]);
  ::close(again[1]);
  EXPECT_FALSE(write_line(c.get(), disconnected()));
}

// A type that is missing or not a string gives "?", while an empty string stays empty. Otherwise
// only ASCII letters, digits and hyphens survive, up to 32 of them: the 36-letter row keeps a to z
// and A to F, 26 + 6.
TEST(LineProtocol, KindTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "?"},
      {R"({"type":7})", "?"},
      {R"({"type":null})", "?"},
      {R"({"type":"pair result!"})", "pairresult"},
      {R"({"type":"guard-alert"})", "guard-alert"},
      {R"({"type":"Unlock_Result 2"})", "UnlockResult2"},
      {R"({"type":"\u00e9t\u00e9"})", "t"},
      {R"({"type":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"})", "abcdefghijklmnopqrstuvwxyzABCDEF"},
      {R"({"type":""})", ""},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(kind_of(json::Value::parse(message)), kind) << message;
}

TEST(LinkLog, LinesAppendAndTheFileStartsAfreshPastItsLimit) {
  LinkHome home;
  std::filesystem::create_directories(home.data());
  // A fixed time makes the whole line predictable, so the file can be compared exactly.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  log_into(home.data(), "app: one", at);
  log_into(home.data(), "host: two", at);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(home.log(), "1700000000 pid=" + pid + " app: one\n1700000000 pid=" + pid + " host: two\n");
  // A clock before the epoch shows 0.
  std::filesystem::remove(home.data() / kLogFile);
  log_into(home.data(), "app: early", std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  EXPECT_EQ(home.log(), "0 pid=" + pid + " app: early\n");

  // Exactly at the limit the file is kept; past it, the next line starts a new file.
  std::ofstream(home.data() / kLogFile, std::ios::trunc) << std::string(65536, 'x');
  // log finds the folder through HOME and stamps the current time, so only the text around the
  // time can be checked.
  log("app: kept");
  EXPECT_TRUE(home.log().starts_with(std::string(65536, 'x')));
  EXPECT_TRUE(home.log().ends_with(" pid=" + pid + " app: kept\n"));
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before log looks at its size.
  std::ofstream(home.data() / kLogFile, std::ios::trunc) << std::string(70000, 'x');
  log("app: fresh");
  // regex_match has to cover the whole text, so a single x left from the old contents would fail
  // it.
  EXPECT_TRUE(std::regex_match(home.log(), std::regex("[0-9]+ pid=" + pid + " app: fresh\n")));

  // A FIFO or a link in the log's place is not written through.
  std::filesystem::remove(home.data() / kLogFile);
  // Opening a FIFO for writing normally blocks until a reader appears, so a log that did so would
  // hang the test here.
  ASSERT_EQ(::mkfifo((home.data() / kLogFile).c_str(), 0600), 0);
  log("app: not into a FIFO");
  std::filesystem::remove(home.data() / kLogFile);
  // The link's target does not exist. Opening the log through it with creation allowed would make
  // that file, which the check below would find.
  std::filesystem::create_symlink(home.path() / "elsewhere", home.data() / kLogFile);
  log("app: not through a link");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "elsewhere"));

  // Without HOME there is nowhere to log.
  std::filesystem::remove(home.data() / kLogFile);
  ::unsetenv("HOME");
  log("app: nowhere");
  EXPECT_FALSE(std::filesystem::exists(home.data() / kLogFile));
}

}  // namespace
}  // namespace corvane::browser_link
