#include "browser/browser_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/wire.h"
#include "settings/managed.h"
#include "shell/shell.h"

namespace corvane::browser_link {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` has something to read, or the deadline passes (false then).
bool readable(int fd, const Deadline& deadline) {
  if (!deadline) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// The managed policy keeps only ids of the same form: one rule for both.
bool valid_extension_id(std::string_view id) { return managed::valid_extension_id(id); }

bool valid_origin(std::string_view origin) { return origin_id(origin).has_value(); }

std::optional<std::string_view> origin_id(std::string_view origin) {
  if (!origin.starts_with(kOriginPrefix) || !origin.ends_with('/')) return std::nullopt;
  if (origin.size() != kOriginPrefix.size() + kIdLength + 1) return std::nullopt;
  const std::string_view id = origin.substr(kOriginPrefix.size(), kIdLength);
  if (!valid_extension_id(id)) return std::nullopt;
  return id;
}

std::optional<std::filesystem::path> data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  // The rule by which the desktop program's shell finds its data folder, so both ends meet there.
  return std::filesystem::path(shell::data_dir_under(home));
}

secret::String endpoint_json(const Endpoint& endpoint) {
  json::Value record = {{"port", endpoint.port}, {"token", std::string(endpoint.token.view())}};
  std::string text = json::compact(record);
  secret::String out(text);
  secret::wipe(text);
  secret::wipe(record["token"].get_ref<std::string&>());
  return out;
}

std::optional<Endpoint> read_endpoint(std::string_view text) {
  auto record = json::parse(text);
  if (!record || !record->is_object()) return std::nullopt;
  std::optional<Endpoint> out;
  const auto port = json::get_u64(*record, "port");
  auto token = record->find("token");
  if (port && *port <= 0xFFFF && token != record->end() && token->is_string()) {
    out.emplace();
    out->port = static_cast<std::uint16_t>(*port);
    out->token = secret::String(token->get_ref<const std::string&>());
  }
  if (token != record->end() && token->is_string()) secret::wipe(token->get_ref<std::string&>());
  return out;
}

bool LineReader::fill(const Deadline& deadline) {
  start_ = end_ = 0;
  for (;;) {
    if (!readable(fd_, deadline)) return false;
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    // A descriptor polled as readable may still have nothing for a blocking read only when a
    // deadline is set; the socket is blocking, so EAGAIN does not happen otherwise.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

std::optional<json::Value> LineReader::read_line(Deadline deadline) {
  std::string line;
  for (;;) {
    if (start_ == end_ && !fill(deadline)) return std::nullopt;
    const char* from = buffer_ + start_;
    const std::size_t available = end_ - start_;
    const void* newline = std::memchr(from, '\n', available);
    const std::size_t upto = newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1
                                                : available;
    // Never more than one byte past the longest line: that byte already proves it too long.
    const std::size_t take = std::min(upto, kMaxLine + 1 - line.size());
    line.append(from, take);
    start_ += take;
    if (line.size() > kMaxLine) return std::nullopt;
    if (line.back() == '\n') return parse_line(line);
  }
}

LineSplitter::Step LineSplitter::take(std::string_view& input) {
  if (returned_) {
    returned_ = false;
    // The line may have been a greeting, with the token in it.
    secret::wipe(partial_);
    // A long line's buffer goes with it: a connection between lines holds next to nothing.
    if (partial_.capacity() > kReadBuffer) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
  }
  if (input.empty()) return {};
  const std::size_t newline = input.find('\n');
  const std::size_t upto = newline == std::string_view::npos ? input.size() : newline + 1;
  const std::size_t size = partial_.size() + upto;
  // Without its newline, a line at the limit can only end past it.
  if (size > kMaxLine || (newline == std::string_view::npos && size == kMaxLine)) {
    return {Step::Kind::TooLong, {}};
  }
  const std::string_view piece = input.substr(0, upto);
  input.remove_prefix(upto);
  if (newline == std::string_view::npos) {
    partial_.append(piece);
    return {};
  }
  if (partial_.empty()) return {Step::Kind::Line, piece};
  partial_.append(piece);
  returned_ = true;
  return {Step::Kind::Line, partial_};
}

std::optional<json::Value> parse_line(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxLine || bytes.back() != '\n') return std::nullopt;
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool write_line(int fd, const json::Value& value, Deadline deadline) {
  std::string text = json::compact(value);
  text.push_back('\n');
  return wire::send_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, deadline);
}

void log_into(const std::filesystem::path& folder, std::string_view message, std::chrono::system_clock::time_point now) {
  const std::filesystem::path path = folder / kLogFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxLog) {
    ::unlink(path.c_str());
  }
  // Not following a link and not waiting on a FIFO: the folder is ours, but a planted entry must
  // not turn a log line into a write elsewhere or a hang.
  fd::Owned file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = std::to_string(seconds < 0 ? 0 : seconds);
  line += " pid=";
  line += std::to_string(::getpid());
  line += ' ';
  line += message;
  line += '\n';
  // One write per line, so that lines of other processes appending at the same time stay whole.
  (void)!::write(file.get(), line.data(), line.size());
}

void log(std::string_view message) {
  if (auto folder = data_dir()) log_into(*folder, message, std::chrono::system_clock::now());
}

std::optional<std::string> type_of(const json::Value& message) {
  return json::get_string(message, "type");
}

std::string kind_of(const json::Value& message) {
  const auto type = type_of(message);
  if (!type) return "?";
  std::string out;
  for (char c : *type) {
    if (out.size() == 32) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

json::Value id_of(const json::Value& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("id");
  return it == message.end() ? json::Value(nullptr) : *it;
}

json::Value error_answer(std::string_view code, json::Value id) {
  return {{"error", code}, {"id", std::move(id)}, {"type", "error"}};
}

json::Value disconnected() { return {{"type", "disconnected"}}; }

}  // namespace corvane::browser_link
