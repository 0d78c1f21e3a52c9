// The extension link server of the desktop program on its own, for the end-to-end tables of the link
// and its benchmark, with a message handler that answers every request at once:
//   browser_link_tool serve ID...   the link server (HOME gives the data folder) allowing these
//                                   extension ids; each message with a text "id" is answered with
//                                   itself, its "type" set to "answer"
//   browser_link_tool echo          a bare TCP echo on 127.0.0.1, the floor the benchmark compares
//                                   the link with
// Each prints "listening <port>" once it accepts connections, and runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/runtime.h"
#include "browser/browser_link.h"
#include "browser/link_server.h"

using namespace corvane;

namespace {

int wait_for_stop() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

int serve(std::vector<std::string> ids) {
  runtime::Runtime rt(2);
  browser_link::Server server(rt);
  auto answer = [&server](std::uint64_t connection, const std::string&, const json::Value& message) {
    if (!json::get_string(message, "id")) return;
    json::Value reply = message;
    reply["type"] = "answer";
    (void)server.send(connection, reply);
  };
  if (auto started = server.enable(std::move(ids), answer); !started) {
    std::fprintf(stderr, "browser_link_tool: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(*server.port()));
  std::fflush(stdout);
  return wait_for_stop();
}

int echo() {
  fd::Owned listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("browser_link_tool");
    return 1;
  }
  std::thread([fd = listener.get()] {
    for (;;) {
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::thread([peer] {
        fd::Owned socket(peer);
        const int on = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buffer[8192];
        for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) {
          if (::send(peer, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
      }).detach();
    }
  }).detach();
  std::printf("listening %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  return wait_for_stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked in every thread, so that sigwait takes them and the server is torn down in order.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "serve") return serve({args.begin() + 1, args.end()});
  if (args.size() == 1 && args[0] == "echo") return echo();
  std::fputs("usage: browser_link_tool serve ID... | echo\n", stderr);
  return 2;
}
