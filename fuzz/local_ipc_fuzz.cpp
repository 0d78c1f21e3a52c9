// The frame reader fed in random pieces, then the command-line request parser on what it read.
#include <cstdint>
#include <cstdlib>
#include <deque>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "cli/cli_server.h"
#include "platform/local_ipc.h"

namespace {

using corvane::local_ipc::Stream;

// Hands out the input at most `piece` bytes per read, then reports the end of the stream.
class MemoryStream final : public Stream {
 public:
  MemoryStream(asio::io_context& io, const std::uint8_t* data, std::size_t size, std::size_t piece)
      : io_(io), data_(data), size_(size), piece_(piece) {}
  void async_read_some(std::span<std::uint8_t> buffer, ReadHandler done) override {
    auto read = take(buffer);
    asio::post(io_, [done = std::move(done), read] { done(read.ec, read.n, read.sender); });
  }
  // With `ready_` on, every third piece is there without a wait, to reach both ways of reading.
  std::optional<Read> read_now(std::span<std::uint8_t> buffer) override {
    if (!ready_ || calls_++ % 3 != 0) return std::nullopt;
    return take(buffer);
  }
  void async_write_some(std::span<const std::uint8_t> buffer, Handler done) override {
    asio::post(io_, [done = std::move(done), n = buffer.size()] { done({}, n); });
  }
  void shutdown() override {}
  asio::any_io_executor executor() override { return io_.get_executor(); }
  std::size_t pieces() const { return pieces_; }
  bool alternate_ = false;
  bool ready_ = false;

 private:
  Read take(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min({buffer.size(), size_ - at_, piece_});
    std::copy_n(data_ + at_, n, buffer.data());
    at_ += n;
    const auto ec = n == 0 ? std::make_error_code(std::errc::connection_reset) : std::error_code{};
    // Every other piece is written by another process, to reach the writer bookkeeping.
    const corvane::local_ipc::Sender sender{(pieces_++ % 2 == 0 || !alternate_) ? 100 : 200, 1000};
    return {ec, n, sender};
  }

  asio::io_context& io_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::size_t pieces_ = 0;
  std::size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the reader's maximum (small ones reach the boundaries); second: the piece size.
  const std::size_t max = data[0] == 0xFF ? corvane::local_ipc::kCliRequestMax : data[0];
  const std::size_t piece = 1 + data[1] % 16;  // the low four bits
  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>(io, data + 2, size - 2, piece);
  stream->alternate_ = (data[1] & 0x80) != 0;
  stream->ready_ = (data[1] & 0x40) != 0;
  bool called = false;
  corvane::local_ipc::read_frame(stream, max, [&](std::optional<corvane::local_ipc::Frame> read) {
    if (called) std::abort();  // answered twice
    called = true;
    if (!read) return;
    // One writer names the frame; two make it mixed, and then it names nobody.
    if (read->mixed == read->sender.has_value()) std::abort();
    if (read->mixed != (stream->alternate_ && stream->pieces() > 1)) std::abort();
    const corvane::secret::Bytes* frame = &read->payload;
    if (frame->empty() || frame->size() > max) std::abort();
    const std::size_t length = (std::size_t{data[2]} << 24) | (std::size_t{data[3]} << 16) |
                               (std::size_t{data[4]} << 8) | data[5];
    if (frame->size() != length || !std::equal(frame->begin(), frame->end(), data + 6)) std::abort();
    auto request = corvane::cli_server::parse_request(*frame);
    if (request.error.empty()) {
      for (const auto& ref : request.detail["refs"]) {
        if (!corvane::cli_server::valid_reference(ref.get<std::string>())) std::abort();
      }
      corvane::cli_server::describe_client(request.detail, std::nullopt);
      corvane::json::compact(request.detail);
    }
  });
  io.run();
  if (!called) std::abort();  // the reader must always answer once the stream ends
  // The same bytes straight into the parser, without a frame around them.
  corvane::cli_server::parse_request(std::span<const std::uint8_t>(data, size));
  return 0;
}
