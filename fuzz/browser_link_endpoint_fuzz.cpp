// The connection file's reader, the socket list that the host reads before it gives the token, and
// what the link server reads to learn who holds the other end of a connection: the same list, and
// the kernel's socket diagnostics answer.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/browser_link.h"
#include "browser/link_host.h"
#include "platform/socket_owner.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto endpoint = browser_link::read_endpoint(text)) {
    // What was read writes back as a record that reads the same.
    const auto again = browser_link::read_endpoint(browser_link::endpoint_json(*endpoint).view());
    if (!again || again->port != endpoint->port || again->token.view() != endpoint->token.view()) std::abort();
  }
  if (size >= 2) {
    const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    (void)browser_link::own_listener(text.substr(2), port, 1000);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in remote = local;
    remote.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    (void)socket_owner::owner_in_table(text.substr(2), local, remote);
  }
  (void)socket_owner::owner_in_diag_reply({data, size});
  return 0;
}
