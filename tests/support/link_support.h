// Helpers for the extension link tests: a raw TCP line client, the data folder's files, and a HOME
// without a browser's configuration folder from the test runner's own environment.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/wire.h"
#include "browser/browser_link.h"
#include "support/ipc_support.h"

namespace corvane::testing {

// A TempHome whose XDG_CONFIG_HOME is unset, so that browser folders are looked for in HOME only.
class LinkHome : public TempHome {
 public:
  LinkHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~LinkHome() {
    if (old_config_) ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
  }
  std::filesystem::path data() const { return path() / "Library/Application Support/com.tarnwick.corvane"; }
  std::string file(std::string_view name) const {
    std::ifstream in(data() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string log() const { return file(browser_link::kLogFile); }
  // The log's lines without their "<seconds> pid=<pid> " start.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::string text = log();
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      const std::size_t space = line.find(' ', line.find(" pid=") + 1);
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  bool logged(std::string_view message) const {
    for (const auto& m : log_messages()) {
      if (m == message) return true;
    }
    return false;
  }

 private:
  std::optional<std::string> old_config_;
};

// A blocking TCP client of 127.0.0.1 that speaks raw bytes; reads give up after `limit`.
class LineClient {
 public:
  explicit LineClient(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) socket_.reset();
  }
  bool connected() const { return static_cast<bool>(socket_); }
  int fd() const { return socket_.get(); }
  void close() { socket_.reset(); }

  bool send(std::string_view bytes) {
    return wire::send_all(fd(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  bool greet(std::string_view origin, std::string_view token) {
    return send(R"({"origin":")" + std::string(origin) + R"(","token":")" + std::string(token) + "\"}\n");
  }
  // One line without its newline; none when the stream ends first or nothing comes in time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // True when the server closes the connection within `limit` without sending anything.
  bool closed_silently(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd(), &c, 1, 0) <= 0 && pending_.empty();
  }

 private:
  fd::Owned socket_;
  std::string pending_;
};

}  // namespace corvane::testing
