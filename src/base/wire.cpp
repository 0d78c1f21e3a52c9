/*
 * Encodes and decodes length-prefixed data and moves whole frames over blocking stream sockets.
 * Sending builds header and payload in one buffer and pushes it out in a loop; receiving reads the
 * header first, checks the announced length and only then sizes the payload. Both loops wait with
 * poll when there is a deadline, transfer what the kernel takes, shrink the span and go round
 * again. Reader works on bytes already in memory, and its field reads share the bounds check in
 * bytes().
 */
#include "base/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace corvane::wire {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; without a deadline there is nothing to wait for, the
// blocking call itself waits.
bool ready(int fd, short events, const Deadline& deadline) {
  if (!deadline) return true;
  for (;;) {
    // Rounded up, so that 0.3 ms left becomes a 1 ms poll and does not count as expired. Computed
    // anew each round, so interruptions do not lengthen the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::uint32_t get_u32(std::span<const std::uint8_t, 4> b) noexcept {
  // Each byte is widened before its shift, which keeps a high first byte out of a signed int's
  // sign bit. Bytes 00 00 01 02 give 258.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

secret::Bytes frame(std::span<const std::uint8_t> payload) {
  secret::Bytes out;
  out.reserve(kLengthBytes + payload.size());
  put_string(out, payload);
  return out;
}

std::optional<std::size_t> payload_length(std::span<const std::uint8_t, kLengthBytes> header, std::size_t max) noexcept {
  const std::uint32_t length = get_u32(header);
  if (length == 0 || length > max) return std::nullopt;
  return length;
}

std::optional<std::uint8_t> Reader::u8() noexcept {
  const auto b = bytes(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<std::span<const std::uint8_t>> Reader::bytes(std::size_t n) noexcept {
  // Compared with what remains, because pos_ + n could wrap for a huge n.
  if (n > remaining()) return std::nullopt;
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::uint32_t> Reader::u32() noexcept {
  const auto b = bytes(4);
  if (!b) return std::nullopt;
  return get_u32(b->first<4>());
}

std::optional<std::span<const std::uint8_t>> Reader::string() noexcept {
  const std::size_t start = pos_;
  const auto length = u32();
  if (!length) return std::nullopt;
  auto out = bytes(*length);
  // u32() has already moved past the length. With a length of 5 and 3 bytes left, the position
  // goes back to before the length.
  if (!out) pos_ = start;
  return out;
}

bool send_all(int fd, std::span<const std::uint8_t> bytes, Deadline deadline) {
  // Poll promises only some room, so a blocking send of a large buffer could outlast the deadline;
  // EAGAIN leads back to poll instead.
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (!bytes.empty()) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool receive_exact(int fd, std::span<std::uint8_t> buffer, Deadline deadline) {
  const int flags = deadline ? MSG_DONTWAIT : 0;
  while (!buffer.empty()) {
    if (!ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), flags);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_frame(int fd, std::span<const std::uint8_t> payload, Deadline deadline) {
  const secret::Bytes whole = frame(payload);
  return send_all(fd, whole, deadline);
}

Received receive_frame(int fd, std::size_t max, Deadline deadline) {
  Received out;
  std::array<std::uint8_t, kLengthBytes> header{};
  if (!receive_exact(fd, header, deadline)) return out;
  const auto length = payload_length(header, max);
  if (!length) {
    out.status = Received::Status::BadLength;
    return out;
  }
  out.payload.assign(*length, 0);
  if (!receive_exact(fd, out.payload, deadline)) {
    // Drops the partly filled buffer, so an Ended result carries no payload.
    secret::Bytes().swap(out.payload);
    return out;
  }
  out.status = Received::Status::Frame;
  return out;
}

}  // namespace corvane::wire
