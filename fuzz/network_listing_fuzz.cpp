// The network snapshot on arbitrary lsof output: the listing parser and everything judged from what
// it finds, with sources that answer from the input itself. Nothing may fail, and what comes out
// keeps the snapshot's bounds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "watch/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace network = corvane::network;
  const std::string listing(reinterpret_cast<const char*>(data), size);

  network::Sources sources;
  // Paths and names taken from the input, so that the confirmation rules see hostile text too.
  sources.executable = [&listing](std::uint32_t pid) -> std::optional<std::string> {
    if (pid % 3 == 0) return std::nullopt;
    return listing.substr(pid % (listing.size() + 1), 300);
  };
  sources.full_name = [&listing](std::uint32_t pid) { return listing.substr(pid % (listing.size() + 1), 40); };
  sources.running = [&listing] { return std::vector<std::string>{listing.substr(0, 20), "anydesk"}; };
  sources.own_pid = 1;

  const network::Snapshot s = network::judge(listing, sources);
  if (!s.supported || s.connections.size() > network::kMaxConnections ||
      s.programs.size() > network::kMaxProgramSummaries) {
    __builtin_trap();
  }
  for (const network::Connection& c : s.connections) {
    if (c.pid == 1 || (c.state == "listening") != c.remote.empty()) __builtin_trap();
    if (!network::split_endpoint(c.local)) __builtin_trap();
  }
  for (std::size_t i = 1; i < s.findings.size(); ++i) {
    if (!(s.findings[i - 1].key < s.findings[i].key)) __builtin_trap();
  }
  (void)corvane::json::compact(s.to_json());
  return 0;
}
