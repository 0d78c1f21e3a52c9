// The program's one log. Every catch that does not rethrow and every failed watcher pass leaves one
// line here. A line never holds a secret, a clipboard text, a token or a full URL with its query:
// callers pass what failed and why, never the data it failed on.
//
// Lines go to a sink: standard error by default (what `cvn` and the tests use, with nothing but the
// C library); the desktop program routes them to GLib's structured logging (platform/glib_log),
// which writes to the journal when the session has one.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvane::log {

enum class Level {
  Debug,    // shown only when G_MESSAGES_DEBUG names "corvane" or "all"
  Notice,   // something the user or an administrator may want to know
  Warning,  // something failed; the program goes on without it
};

// The most characters of one line's text; control characters are dropped, so a line is one line.
inline constexpr std::size_t kMaxText = 1000;

// Receives each line: `module` names the part of the program, `text` is already cleaned.
using Sink = void (*)(Level level, std::string_view module, std::string_view text);

// Replaces the sink (nullptr: standard error). Called once at start, before any thread logs.
void set_sink(Sink sink);

// Whether debug lines are written: G_MESSAGES_DEBUG holds "all" or "corvane" (read once).
bool debug_enabled();

void write(Level level, std::string_view module, std::string_view text);

inline void debug(std::string_view module, std::string_view text) {
  if (debug_enabled()) write(Level::Debug, module, text);
}
inline void notice(std::string_view module, std::string_view text) { write(Level::Notice, module, text); }
inline void warning(std::string_view module, std::string_view text) { write(Level::Warning, module, text); }

// What an exception says of itself, safe for a line: the message of our own and the standard
// library's exceptions, the error number of a system error; for a JSON library error only its id
// (its message quotes the input, which may be a secret).
std::string describe(const std::exception& e);
// The same for the exception being handled (in a catch block); "unknown exception" for one that is
// not a std::exception.
std::string describe_current();

// In a catch block: "<what>: <the exception>" as a warning.
void failed(std::string_view module, std::string_view what);

}  // namespace corvane::log
