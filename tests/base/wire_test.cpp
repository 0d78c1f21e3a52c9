#include "base/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace corvane::wire {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const std::uint8_t> Span(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
  fd::Owned a, b;
};

TEST(Wire, ReaderRefusesReadsPastTheEndWithoutMoving) {
  Bytes b;
  put_u32(b, 0x01020304);
  put_string(b, "abc");
  b.insert(b.end(), {0, 0, 0, 9, 'x'});  // a string claiming 9 bytes with 1 left
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{1, 2, 3, 4}));

  Reader r(b);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(Text(*r.string()), "abc");
  EXPECT_EQ(r.remaining(), 5u);
  EXPECT_EQ(r.string(), std::nullopt);
  EXPECT_EQ(r.remaining(), 5u);
  EXPECT_EQ(r.bytes(6), std::nullopt);
  EXPECT_FALSE(r.at_end());
  EXPECT_EQ(r.u32(), 9u);
  EXPECT_EQ(r.u32(), std::nullopt);
  EXPECT_EQ(r.rest().size(), 1u);
  EXPECT_EQ(r.u8(), 'x');
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.u8(), std::nullopt);
}

TEST(Wire, FrameLengthsFromOneToTheMaximum) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    std::size_t max;
    std::optional<std::size_t> length;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 10, std::nullopt},                 // 0 is never a frame
      {{0, 0, 0, 1}, 10, 1},
      {{0, 0, 0, 10}, 10, 10},                          // the maximum itself is read
      {{0, 0, 0, 11}, 10, std::nullopt},                // one more is not
      {{0, 1, 0, 0}, 65'536, 65'536},
      {{0, 1, 0, 1}, 65'536, std::nullopt},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 262'144, std::nullopt},  // big-endian: not 255
  };
  for (const Case& c : cases) EXPECT_EQ(payload_length(c.header, c.max), c.length) << int(c.header[3]);
  EXPECT_EQ(Text(frame(Span("hey"))), std::string("\0\0\0\3hey", 7));
}

TEST(Wire, BlockingFramesArriveWholeFromPiecesAndRefuseBadLengths) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  // The header in two writes and the payload in pieces are read as one frame.
  std::thread writer([&] {
    const std::string whole = Text(frame(Span("payload")));
    for (std::size_t i = 0; i < whole.size(); i += 3) {
      send_all(p.a.get(), Span(std::string_view(whole).substr(i, 3)));
      std::this_thread::sleep_for(2ms);
    }
  });
  Received got = receive_frame(p.b.get(), 100);
  writer.join();
  EXPECT_EQ(got.status, Received::Status::Frame);
  EXPECT_EQ(Text(got.payload), "payload");

  // A header over the maximum: refused, and nothing after the header is read.
  ASSERT_TRUE(send_frame(p.a.get(), Span("0123456789")));
  got = receive_frame(p.b.get(), 9);
  EXPECT_EQ(got.status, Received::Status::BadLength);
  std::array<std::uint8_t, 10> left{};
  ASSERT_TRUE(receive_exact(p.b.get(), left, std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(Text(left), "0123456789");

  // A zero length is refused too.
  ASSERT_TRUE(send_all(p.a.get(), Bytes{0, 0, 0, 0}));
  EXPECT_EQ(receive_frame(p.b.get(), 9).status, Received::Status::BadLength);

  // The peer goes inside the payload: nothing is returned.
  ASSERT_TRUE(send_all(p.a.get(), Bytes{0, 0, 0, 5, 'a', 'b'}));
  p.a.reset();
  got = receive_frame(p.b.get(), 9);
  EXPECT_EQ(got.status, Received::Status::Ended);
  EXPECT_TRUE(got.payload.empty());
  // Writing to a peer that has gone fails without raising SIGPIPE.
  EXPECT_FALSE(send_frame(p.b.get(), Span("x")));
}

TEST(Wire, ADeadlineEndsTheWaitForASilentPeer) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  ASSERT_TRUE(send_all(p.a.get(), Bytes{0, 0}));  // half a header, then nothing
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive_frame(p.b.get(), 9, start + 100ms).status, Received::Status::Ended);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace corvane::wire
