#include "browser/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::loopback {
namespace {

// Made of letters, digits, '-' and '_', and within the 22 to 64 characters that a valid token may
// have, so a refusal in a test using it comes from something else.
const std::string kToken = "state-token_0123456789abcdef";    // 28 characters
const std::string kCode = std::string(40, 'c') + "-_9";       // 43 characters

// The default tail ends the request line only, without the blank line that closes HTTP headers, so
// most parser cases also show that a request line alone is enough.
std::string callback_line(const std::string& query, const std::string& tail = " HTTP/1.1\r\n") {
  return "GET /callback?" + query + tail;
}

TEST(LoopbackToken, LengthsAndCharacters) {
  struct Case {
    std::string token;
    bool valid;
  };
  // Pairs the limits from both sides: 21 and 65 characters fail, 22 and 64 pass. The last case has
  // 25 letters and a two-byte UTF-8 character, 27 bytes in all, so its length is fine and only the
  // characters can make it fail.
  const Case cases[] = {
      {std::string(21, 'a'), false}, {std::string(22, 'a'), true},  {std::string(64, 'Z'), true},
      {std::string(65, 'a'), false}, {std::string(30, 'a') + ".", false}, {std::string(30, 'a') + "=", false},
      {"abc-DEF_123-abc-DEF_123", true}, {"", false}, {std::string(25, 'a') + "\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_token(c.token), c.valid) << c.token;
}

// A request passes only with exactly one code and one state, in either order and with nothing else
// in the query. The state must equal the token given to the parser.
TEST(LoopbackParse, AcceptsOnlyTheStrictCallbackShape) {
  const std::string good = "code=" + kCode + "&state=" + kToken;
  struct Case {
    std::string request;
    bool accepted;
  };
  // Each refused case departs from the good line in one place. kCode.substr(1) has 42 characters,
  // so adding "%" or "+" brings it back to 43 and leaves the character itself as the only reason
  // to refuse.
  const Case cases[] = {
      {callback_line(good) + "Host: 127.0.0.1\r\n\r\n", true},
      {callback_line("state=" + kToken + "&code=" + kCode), true},
      {callback_line(good, "\r\n"), true},                    // no version
      {callback_line(good, ""), true},                        // no line end at all
      {callback_line(good, " HTTP/1.1\n"), true},             // a bare line feed
      {callback_line(good, " HTTP/1.0 extra\r\n"), true},
      {callback_line("code=" + kCode.substr(1) + "&state=" + kToken), false},  // 42
      {callback_line("code=" + kCode + "x&state=" + kToken), false},          // 44
      {callback_line("code=" + kCode.substr(1) + "%&state=" + kToken), false},
      {callback_line("code=" + kCode.substr(1) + "+&state=" + kToken), false},
      {callback_line("code=" + kCode + "&state=" + kToken + "x"), false},
      {callback_line("code=" + kCode + "&state=" + kToken.substr(1)), false},
      {callback_line("code=" + kCode), false},
      {callback_line("state=" + kToken), false},
      {callback_line(good + "&x=1"), false},
      {callback_line(good + "&state=" + kToken), false},
      {callback_line(good + "&code=" + kCode), false},
      {callback_line(good + "&"), false},
      {callback_line("code=" + kCode + "&&state=" + kToken), false},
      {callback_line(good + "&code"), false},
      {"GET /callback? HTTP/1.1\r\n", false},
      {"POST /callback?" + good + " HTTP/1.1\r\n", false},
      {"get /callback?" + good + " HTTP/1.1\r\n", false},
      {"GET /Callback?" + good + " HTTP/1.1\r\n", false},
      {"GET /callback/?" + good + " HTTP/1.1\r\n", false},
      {"GET  /callback?" + good + " HTTP/1.1\r\n", false},
      {"\r\nGET /callback?" + good + " HTTP/1.1\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> code = parse_request(c.request, kToken);
    EXPECT_EQ(code.has_value(), c.accepted) << c.request;
    // The second condition keeps a wrongly refused request from dereferencing an empty optional;
    // the line above has already recorded that failure.
    if (c.accepted && code) {
      EXPECT_EQ(*code, kCode);
    }
  }
}

// Compares whole strings, so a changed header order, a missing blank line or a wrong length shows
// up too. Content-Length is 3 for the body "abc".
TEST(LoopbackResponse, StatusHeadersAndBodyExactly) {
  EXPECT_EQ(response("404 Not Found", "abc"),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 3\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "\r\n"
            "abc");
  EXPECT_EQ(handoff_script("C", "S"),
            "window.dispatchEvent(new CustomEvent('corvane:handoff',{detail:{code:'C',state:'S'}}));");
}

// ---- A listener over real sockets ----------------------------------------------------------------

int connect_to(std::uint16_t port) {
  // Gives a connected socket that the caller must close, or -1 when the connection fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

struct Answer {
  std::string bytes;
  bool reset = false;  // the connection ended with an error instead of an orderly close
};

// Everything the peer sends until it closes (or 5 s pass).
Answer read_answer(int fd) {
  // Takes over the descriptor and closes it on the way out, so callers must not use it afterwards.
  Answer out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s limit applies to each wait, not to the whole answer. Bytes received before a timeout
    // are still returned, with reset left false.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      out.reset = true;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Answer ask(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  // A failed connection counts as a reset with no bytes, so it cannot match an expected page.
  if (fd < 0) return {"", true};
  send_text(fd, request);
  return read_answer(fd);
}

// Whether the port refuses connections within `limit`.
bool refuses_within(std::uint16_t port, std::chrono::milliseconds limit) {
  // Probes by connecting about every 20 ms. Each successful probe is a real connection to the
  // listener, closed at once without sending anything.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stores each code and state under the mutex, as the callback can run on another thread while the
// test is reading the count.
struct Handoffs {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> got;

  Callback callback() {
    return [this](std::string code, std::string state) {
      const std::lock_guard lock(mutex);
      got.emplace_back(std::move(code), std::move(state));
      changed.notify_all();
    };
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return got.size();
  }
  // The count once it reached `n` (the hand-over follows the answer), or after 2 s.
  std::size_t count_after(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate is tested before the first wait, so a hand-over that came earlier is not
    // missed. After a timeout the real count is returned and the caller's comparison fails with
    // it.
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return got.size() >= n; });
    return got.size();
  }
};

const std::string kOk = response(kSignedInStatus, kSignedInPage);
const std::string kNotFound = response(kNotFoundStatus, kNotFoundPage);

TEST(Loopback, RefusesBadTokensWithoutRetiringAnything) {
  Loopback loopback;
  for (const std::string& t : {std::string(21, 'a'), std::string(65, 'a'), std::string(30, 'a') + "."}) {
    const auto r = loopback.listen(t, [](std::string, std::string) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid");
  }
  // A refused token leaves the generation at 0, so it does not count as a new listener.
  EXPECT_EQ(loopback.generation(), 0u);
}

TEST(Loopback, HandsOverOnceThenClosesThePort) {
  Loopback loopback;
  Handoffs handoffs;
  const auto port = loopback.listen(kToken, handoffs.callback());
  ASSERT_TRUE(port.ok());
  ASSERT_NE(*port, 0);
  EXPECT_EQ(loopback.generation(), 1u);

  // This state is 24 characters long and well formed, so it fails only because it differs from the
  // token. The listener stays open afterwards, as the correct request below shows.
  EXPECT_EQ(ask(*port, callback_line("code=" + kCode + "&state=wrong-token-0123456789ab")).bytes, kNotFound);
  // A second connection, taken by a handler before the hand-over, asks the same once it is done.
  const int again = connect_to(*port);
  ASSERT_GE(again, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Answer ok = ask(*port, callback_line("state=" + kToken + "&code=" + kCode) + "Host: x\r\n\r\n");
  EXPECT_EQ(ok.bytes, kOk);
  EXPECT_FALSE(ok.reset);
  // ASSERT rather than EXPECT, because the next line reads the first element.
  ASSERT_EQ(handoffs.count_after(1), 1u);
  EXPECT_EQ(handoffs.got[0], std::make_pair(kCode, kToken));
  // The held connection now sends the same correct request, but the code has already been handed
  // over, so it gets the not-found page and the count stays at 1.
  send_text(again, callback_line("state=" + kToken + "&code=" + kCode));
  EXPECT_EQ(read_answer(again).bytes, kNotFound);
  EXPECT_TRUE(refuses_within(*port, std::chrono::milliseconds(1000)));
  EXPECT_EQ(handoffs.count(), 1u);
}

TEST(Loopback, ANewerListenerRetiresTheOlder) {
  Loopback loopback;
  Handoffs first;
  Handoffs second;
  const auto old_port = loopback.listen(kToken, first.callback());
  ASSERT_TRUE(old_port.ok());
  // A connection the first listener takes before it is retired.
  const int early = connect_to(*old_port);
  ASSERT_GE(early, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // accepted by now (150 ms turns)

  // Listening again on the same object replaces the first listener even though the token is the
  // same.
  const auto new_port = loopback.listen(kToken, second.callback());
  ASSERT_TRUE(new_port.ok());
  EXPECT_NE(*new_port, *old_port);
  EXPECT_TRUE(refuses_within(*old_port, std::chrono::milliseconds(1000)));
  // The request is correct for the old listener, yet the connection it had already accepted must
  // not hand over once that listener is retired.
  send_text(early, callback_line("code=" + kCode + "&state=" + kToken));
  EXPECT_EQ(read_answer(early).bytes, kNotFound);
  EXPECT_EQ(first.count(), 0u);

  EXPECT_EQ(ask(*new_port, callback_line("code=" + kCode + "&state=" + kToken)).bytes, kOk);
  EXPECT_EQ(second.count_after(1), 1u);
}

TEST(Loopback, StopsAfterItsLifetimeOnItsClock) {
  // Atomic because the listener may read the clock from another thread while the test moves it.
  std::atomic<std::int64_t> offset_s{0};
  const auto base = Clock::now();
  // The listener's time moves only when the test changes the offset, so ten minutes pass without
  // waiting for them.
  Loopback loopback(Options{[&] { return base + std::chrono::seconds(offset_s.load()); }});
  const auto port = loopback.listen(kToken, [](std::string, std::string) {});
  ASSERT_TRUE(port.ok());
  // At 599 s the port must stay open through 400 ms of real probing; at exactly 600 s it must
  // close.
  offset_s = 599;
  EXPECT_FALSE(refuses_within(*port, std::chrono::milliseconds(400)));
  offset_s = 600;
  EXPECT_TRUE(refuses_within(*port, std::chrono::milliseconds(1000)));
}

TEST(Loopback, SilentConnectionsAreBoundedAndAnsweredAfterTheReadLimit) {
  Loopback loopback;
  Handoffs handoffs;
  const auto port = loopback.listen(kToken, handoffs.callback());
  ASSERT_TRUE(port.ok());
  std::vector<int> silent;
  // Fills every handler slot with a connection that sends nothing, so the next one finds none
  // free.
  for (std::size_t i = 0; i < kMaxHandlers; ++i) {
    silent.push_back(connect_to(*port));
    ASSERT_GE(silent.back(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // all eight taken by handlers
  // Measured after the 400 ms sleep. The silent connections were opened before it, so the 1400 ms
  // checked below means at least 1800 ms passed between connecting and the last answer.
  const auto start = std::chrono::steady_clock::now();
  const Answer ninth = read_answer(connect_to(*port));
  EXPECT_EQ(ninth.bytes, "");  // closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // A silent connection is still answered with the not-found page once its read limit is over,
  // which also frees its slot.
  for (int fd : silent) EXPECT_EQ(read_answer(fd).bytes, kNotFound);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(handoffs.count(), 0u);
  // The handlers are gone again: a correct request still hands over.
  EXPECT_EQ(ask(*port, callback_line("code=" + kCode + "&state=" + kToken)).bytes, kOk);
  EXPECT_EQ(handoffs.count_after(1), 1u);
}

TEST(Loopback, HostileRequestShapes) {
  Loopback loopback;
  Handoffs handoffs;
  const auto port = loopback.listen(kToken, handoffs.callback());
  ASSERT_TRUE(port.ok());
  // 5,000 bytes without a line end: the read stops at its buffer, the request is not one.
  EXPECT_EQ(ask(*port, std::string(5000, 'G')).bytes, kNotFound);
  EXPECT_EQ(handoffs.count(), 0u);

}

// On TCP, closing a socket that still has unread input can send a reset, and the client may then
// lose an answer that was already sent.
TEST(Loopback, HeadersLeftUnreadNeverTurnTheAnswerIntoAReset) {
  // The handler reads up to the request line's end; what follows it must not make the close a reset.
  struct Case {
    const char* what;
    std::string headers;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"headers beyond the first read", "X-Pad: " + std::string(5000, 'p') + "\r\n\r\n", std::chrono::milliseconds(0)},
      {"headers 300 ms later", "Host: 127.0.0.1\r\nAccept: */*\r\n\r\n", std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    // A fresh listener for each case, because a successful hand-over closes the port.
    Loopback loopback;
    Handoffs handoffs;
    const auto port = loopback.listen(kToken, handoffs.callback());
    ASSERT_TRUE(port.ok());
    const int fd = connect_to(*port);
    ASSERT_GE(fd, 0);
    const std::string line = callback_line("code=" + kCode + "&state=" + kToken);
    if (c.delay.count() == 0) {
      send_text(fd, line + c.headers);
    } else {
      // The request line alone is enough for an answer, so these headers may arrive when the
      // listener has already replied.
      send_text(fd, line);
      std::this_thread::sleep_for(c.delay);
      send_text(fd, c.headers);
    }
    const Answer answer = read_answer(fd);
    EXPECT_EQ(answer.bytes, kOk) << c.what;
    EXPECT_FALSE(answer.reset) << c.what;
    EXPECT_EQ(handoffs.count_after(1), 1u) << c.what;
  }
}

}  // namespace
}  // namespace corvane::loopback
