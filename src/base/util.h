// Small routines that every subsystem shares: private file writes, system tools with a time limit,
// process and path names, a rate limiter, random tokens and text filters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace corvane::runtime {
class Runtime;
}  // namespace corvane::runtime

namespace corvane::util {

// Writes `bytes` to `target` privately and atomically: missing folders are created with mode 0700
// (existing ones keep theirs), the bytes go to a new temporary file ".<name>.<24 hex digits>.tmp"
// of mode 0600 beside the target, are flushed to the device, and the file is renamed over the
// target; the folder is flushed after the rename. On failure the target keeps its old content and
// the temporary file is removed. Returns the error of the step that failed, or no_file_name() for
// a path without a file name ("", "/", "x/..").
std::error_code write_private(const std::filesystem::path& target, std::string_view bytes);

// The error for a path without a file name: message "no file name"; it compares equal to
// std::errc::invalid_argument.
std::error_code no_file_name();

// Standard output per run_with_input is cut at this many bytes.
inline constexpr std::size_t kToolOutputCap = 4u << 20;

// How a run_tool call ended.
struct ToolRun {
  // The tool's exit code when it exited by itself and closed its output within the limit; none when
  // it could not be started, was ended by a signal, was killed at the limit or could not be waited
  // for.
  std::optional<int> exit_code;
  // Its standard output as written (raw bytes), at most the run's cap; what came before the end
  // when there is no exit code.
  std::string output;
};

struct ToolOptions {
  std::size_t output_cap = kToolOutputCap;
  // The bytes for its standard input, written by a thread that then wipes its copy; none: the null
  // device.
  std::optional<std::string_view> input;
};

// Runs a system tool: `program` (an absolute path, or a bare name looked up in PATH) with `args`,
// no shell; environment and working folder inherited; standard error the null device. The tool runs
// in a process group of its own. The call waits on the child's exit descriptor where the kernel
// offers one (a short poll elsewhere) and is bounded as a whole by `limit`: when the tool has not
// ended and closed its output by then, its group is killed (SIGKILL). Once `output_cap` bytes have
// been read the pipe is closed, so the tool's further writes fail. Never throws; the child is always
// reaped.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::steady_clock::duration limit, const ToolOptions& options);

// The output of a run as text, decoded as UTF-8 with U+FFFD for every invalid sequence, only when
// the tool exited with code 0; none otherwise.
std::optional<std::string> success_text(ToolRun run);

// run_tool with the kToolOutputCap cap and `input`, as success_text.
std::optional<std::string> run_with_input(const std::string& program, const std::vector<std::string>& args,
                                          std::optional<std::string_view> input,
                                          std::chrono::steady_clock::duration limit);

// A short display name of a running process: its executable's file name, else the kernel's short
// name of it (what "ps -p <pid> -o comm=" prints, read from /proc without running ps); at most 80
// characters without control characters; empty when both ways fail.
std::string process_name(std::uint32_t pid);

// The part of `path` after the last "/" or "\" (empty when it ends with one), at most 80
// characters without control characters.
std::string base_name(std::string_view path);

// A sliding-window limiter: at most `max` calls allowed in any window of length `window`.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(std::size_t max, std::chrono::nanoseconds window) : max_(max), window_(window) {}

  // True when a call at `now` is allowed; the call is then recorded. A refused call records
  // nothing. A call ages out once it is a whole window old.
  bool allow(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> calls_;  // oldest first
  std::size_t max_;
  std::chrono::nanoseconds window_;
};

// 2n lowercase hexadecimal digits from n bytes of the operating system's secure random source.
std::string token(std::size_t n);

// Two lowercase hexadecimal digits per byte, high digit first, no separator.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// The text filters, known here by the names the rest of the program uses (see base/text.h).
using text::printable;
using text::strip_whitespace;
using text::utf8_lossy;

// The texts of the string elements, in order; other elements are skipped, not searched into.
std::vector<std::string> json_strings(std::span<const json::Value> elements);

// The first `base`/name, in the order given, that is an existing folder (a link to one counts).
std::optional<std::filesystem::path> first_dir(const std::filesystem::path& base,
                                               const std::vector<std::string>& names);

}  // namespace corvane::util

namespace corvane {

// The canonical form of `path` when it lies in the user's home folder (HOME, which must be an
// absolute path), the home folder itself included; none otherwise, or when either does not exist.
std::optional<std::filesystem::path> in_home(const std::filesystem::path& path);

// Sleeps `duration` on the runtime's blocking pool, then runs `then` on a task thread. No task
// thread is held meanwhile; `then` runs even when the sleeping job could not run.
void pool_sleep(runtime::Runtime& runtime, std::chrono::steady_clock::duration duration, std::function<void()> then);

}  // namespace corvane
