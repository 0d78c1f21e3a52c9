// The one frame codec of the program's sockets and the SSH wire encoding it shares: unsigned 32-bit
// big-endian integers, strings (a length, then the bytes), and frames (a 4-byte length, then the
// payload). The local endpoints, `cvn`, the single-instance hand-over and the SSH key format all use
// these pieces; the asynchronous socket reader of the endpoints uses the header helpers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret.h"

namespace corvane::wire {

inline constexpr std::size_t kLengthBytes = 4;

template <class Bytes>
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

template <class Bytes>
void put_string(Bytes& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class Bytes>
void put_string(Bytes& out, std::string_view text) {
  put_string(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::uint32_t get_u32(std::span<const std::uint8_t, 4> bytes) noexcept;

// The whole frame of `payload`: its length, then the payload. A wiping buffer: payloads may be secrets.
secret::Bytes frame(std::span<const std::uint8_t> payload);

// The payload length a frame header announces, when it is 1 to `max`; none for 0 or more than `max`.
// Checked before anything is allocated for the payload.
std::optional<std::size_t> payload_length(std::span<const std::uint8_t, kLengthBytes> header, std::size_t max) noexcept;

// Reads wire fields from a byte range without copying. A read that would run past the end gives
// nothing and leaves the position unchanged. Formats that end where their last field ends check
// at_end(); the protocols that say what follows is not read take rest() or leave it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::optional<std::uint8_t> u8() noexcept;
  std::optional<std::uint32_t> u32() noexcept;
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) noexcept;
  std::optional<std::span<const std::uint8_t>> string() noexcept;

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }
  std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// --- Blocking frames on a stream socket ---------------------------------------------------------------
//
// For the programs' own blocking clients and the single-instance socket; the servers of the event
// loop read frames asynchronously. Without a deadline each call blocks until it is done or the peer
// goes; with one, no wait goes past it. Interrupted calls are continued; SIGPIPE is never raised.

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Sends every byte; false on an error, a closed peer or the deadline.
bool send_all(int fd, std::span<const std::uint8_t> bytes, Deadline deadline = std::nullopt);
// Fills `buffer` completely; false when the stream ends or fails first, or at the deadline.
bool receive_exact(int fd, std::span<std::uint8_t> buffer, Deadline deadline = std::nullopt);

bool send_frame(int fd, std::span<const std::uint8_t> payload, Deadline deadline = std::nullopt);

struct Received {
  enum class Status {
    Frame,      // `payload` holds the frame's payload
    Ended,      // the stream ended or failed (or the deadline passed) inside the frame
    BadLength,  // the header announced 0 or more than the maximum; nothing more was read
  };
  Status status = Status::Ended;
  secret::Bytes payload;
};
Received receive_frame(int fd, std::size_t max, Deadline deadline = std::nullopt);

}  // namespace corvane::wire
