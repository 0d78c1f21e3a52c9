// Ties the command-line server to the rest of the program: the `commandLine` setting starts and stops
// it, its prompt raises `corvane:cli-request` in the main window, and the page's commands answer here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "cli/cli_server.h"
#include "base/json.h"
#include "base/result.h"

namespace corvane {

inline constexpr std::string_view kCliRequestEvent = "corvane:cli-request";

// The server's prompt: posts `corvane:cli-request` with the detail to the UI thread, which brings the
// main window back and asks for attention first. Returns at once; callable from any thread.
cli_server::CliServer::Prompt cli_prompt(App app);

// Starts (on) or stops (off) the server; fails with "no_home" or "endpoint_unavailable".
Status apply_command_line(App app, cli_server::CliServer& server, bool on);

// Command `cli_reply`: hands the page's answer to the waiting request; answers null.
json::Value cli_reply(cli_server::CliServer& server, const std::string& id, json::Value answer);

// Command `cli_info`: {"enabled","endpoint","installed","onPath","path"}. `enabled` is the effective
// `commandLine` setting.
json::Value cli_info(const cli_server::CliServer& server, bool enabled);

// The same from explicit inputs: the server's endpoint, the running executable's path as the system
// reports it (none when unknown) and the value of PATH (none when unset).
json::Value cli_info(bool enabled, const std::optional<std::string>& endpoint,
                     const std::optional<std::filesystem::path>& executable, const std::optional<std::string>& path);

// Command `cli_install_path`: always refused; the program never installs `cvn` itself.
std::string cli_install_path();

}  // namespace corvane
