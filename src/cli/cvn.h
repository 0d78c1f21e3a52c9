// The command-line tool `cvn`: resolves cv:// references through the desktop program (after the user
// approves) and prints one value or runs a command with the values in its environment.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace corvane::cvn {

inline constexpr int kUsageStatus = 64;
inline constexpr std::string_view kVersionLine = "cvn " CORVANE_VERSION;  // from the build (CMakeLists.txt)
inline constexpr std::string_view kNotRunning =
    "Corvane desktop isn't running, or its command-line tool is off (Settings > This computer > Command-line "
    "tool).";
inline constexpr std::string_view kApprovePrompt = "cvn: approve the request in Corvane\u2026\n";

// The help text, ending with a newline.
std::string_view help_text();

// Resolved values by reference; wiped when released.
using Values = std::map<std::string, secret::String, std::less<>>;

// The outcome of `resolve`: the values, or a message for the user (without the "cvn: " prefix).
struct Resolution {
  Values values;
  std::string message;
  bool ok() const { return message.empty(); }
};

// $HOME/.corvane/cli.sock; none without an absolute HOME. Looks at nothing on disk.
std::optional<std::string> cli_endpoint();

// The message for a refusal code of the desktop program.
std::string explain(std::string_view code);

// Asks the desktop program for the values of `refs`, labelled `label` for the user. Blocks until the
// user decides; prints the approval line to `err` once the request is sent.
Resolution resolve(std::span<const std::string> refs, std::string_view label, std::FILE* err);

// The challenge of a payload that is one ({"challenge":"..."} without "ok"); none for a reply.
std::optional<std::string> challenge_of(std::string_view payload);

// Reads a reply payload: the values of an "ok" reply, or the message for a refusal or a malformed reply.
Resolution interpret_reply(std::string_view payload);

// The NAME=value lines of an env file, in file order.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

// What `cvn run` will do: the entries (variable name to value or reference), the command words and
// the references to resolve (sorted, unique); or a message.
struct Plan {
  std::map<std::string, std::string> entries;
  std::vector<std::string> command;
  std::vector<std::string> refs;
  std::string message;
};

// Reads the run command's options (env files included) and collects references from `environment`
// ("NAME=value" texts) for names that no option set.
Plan plan_run(std::span<const std::string> words, std::span<const std::string> environment);

// The child's environment: `environment` with each entry set to its resolved value, or to the entry's
// own text when the values hold none. A message when a value cannot be carried (it holds U+0000).
struct ChildEnvironment {
  std::vector<secret::String> variables;  // "NAME=value", wiped when released
  std::string message;
};
ChildEnvironment child_environment(std::span<const std::string> environment,
                                   const std::map<std::string, std::string>& entries, const Values& values);

// The commands; each returns the exit status.
int run(std::span<const std::string> words, std::FILE* err);
int read(const std::string& ref, std::FILE* out, std::FILE* err);

// Dispatches on the first word of `args` (the words after the program name).
int main(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace corvane::cvn
