// What a client of the local endpoints needs, without the server's machinery (no runtime, no
// filesystem library): the path rule, the frame limits and the wiping of secret-bearing JSON. `cvn`
// includes only this, so that the tool stays small and starts fast; local_ipc.h includes it for the
// rest of the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane::local_ipc {

// Frame limits of the "cli" endpoint.
inline constexpr std::size_t kCliRequestMax = 65'536;
inline constexpr std::size_t kCliReplyMax = 1'048'576;

// Error codes of a failed start.
inline constexpr std::string_view kNoHome = "no_home";
inline constexpr std::string_view kEndpointUnavailable = "endpoint_unavailable";

// $HOME/.corvane joined with "<name>.sock", as text (lossy): HOME's raw bytes, as the socket folder
// takes them. None when HOME is unset or not absolute. Looks at nothing on disk.
std::optional<std::string> endpoint_path(std::string_view name);

// Recursively wipes every string (keys excepted) of a JSON value, for values that carried secrets.
void wipe_strings(json::Value& value) noexcept;

}  // namespace corvane::local_ipc
