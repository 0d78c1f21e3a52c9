#include "app/cli_control.h"

#include <cstdlib>
#include <vector>

#include "app/page_events.h"
#include "platform/local_ipc.h"
#include "base/text.h"

namespace corvane {

namespace {

// Path components as the comparison sees them: no empty components (repeated or trailing "/") and no
// "." after the first component.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

cli_server::CliServer::Prompt cli_prompt(App app) {
  return [app](json::Value detail) mutable { notify_page(app, kCliRequestEvent, std::move(detail), true); };
}

Status apply_command_line(App app, cli_server::CliServer& server, bool on) {
  if (!on) {
    server.stop();
    return success();
  }
  auto started = server.start(cli_prompt(app));
  if (!started) return Failure{started.error()};
  return success();
}

json::Value cli_reply(cli_server::CliServer& server, const std::string& id, json::Value answer) {
  server.reply(id, std::move(answer));
  return nullptr;
}

json::Value cli_info(const cli_server::CliServer& server, bool enabled) {
  const char* path = std::getenv("PATH");
  return cli_info(enabled, server.running(), running_executable(),
                  path ? std::optional<std::string>(path) : std::nullopt);
}

json::Value cli_info(bool enabled, const std::optional<std::string>& endpoint,
                     const std::optional<std::filesystem::path>& executable, const std::optional<std::string>& path) {
  json::Value info = json::Value::object();
  info["enabled"] = enabled;
  info["endpoint"] = endpoint ? json::Value(*endpoint) : json::Value(nullptr);
  info["installed"] = false;
  info["onPath"] = false;
  info["path"] = nullptr;
  if (!executable || !executable->has_parent_path()) return info;
  const auto folder = executable->parent_path();
  const auto expected = folder / "cvn";
  std::error_code ec;
  info["installed"] = std::filesystem::is_regular_file(expected, ec);
  if (path) {
    const auto want = components(folder.native());
    std::string_view rest = *path;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && components(entry) == want) {
        info["onPath"] = true;
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  info["path"] = text::utf8_lossy(expected.native());
  return info;
}

std::string cli_install_path() { return "manual"; }

}  // namespace corvane
