/*
 * Cleans each log line and hands it to a replaceable sink, with standard error as the fallback.
 * Logging must not disturb the code that calls it, so exceptions raised on the way are swallowed
 * and the line is dropped. Exceptions are turned into text by their type, which is recovered by
 * rethrowing the one being handled.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace corvane::log {

namespace {

// Null stands for standard_error. The release store and acquire load let a thread that sees a new
// sink also see what was set up before it.
std::atomic<Sink> g_sink{nullptr};

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Notice:
      return "notice";
    case Level::Warning:
      return "warning";
  }
  return "warning";
}

// "corvane: <level>: <module>: <text>\n" in one write, so that lines of two threads never mix.
void standard_error(Level level, std::string_view module, std::string_view text) {
  std::string line = "corvane: ";
  line.append(level_word(level)).append(": ").append(module).append(": ").append(text).push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    // A short write continues from `done` and an interrupted one is retried; any other result
    // gives up, as there is nowhere left to report it.
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

bool names_us(const char* list) {
  if (list == nullptr) return false;
  const std::string_view v(list);
  std::size_t start = 0;
  while (start <= v.size()) {
    // Only whole words count. In "net,corvane" the first word ends at 3, the next runs from 4 to
    // 11 and matches; "corvanex" would not.
    std::size_t end = v.find_first_of(" ,:", start);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view word = v.substr(start, end - start);
    if (word == "all" || word == "corvane") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

bool debug_enabled() {
  static const bool enabled = names_us(std::getenv("G_MESSAGES_DEBUG"));
  return enabled;
}

// No level is filtered here: the debug helper tests debug_enabled first, so a direct call with
// Level::Debug is written regardless.
void write(Level level, std::string_view module, std::string_view text) {
  try {
    const std::string clean_module = text::printable(module, 40);
    const std::string clean_text = text::printable(text, kMaxText);
    const Sink sink = g_sink.load(std::memory_order_acquire);
    (sink != nullptr ? sink : &standard_error)(level, clean_module, clean_text);
  } catch (...) {
    // Out of memory while logging: the line is lost, nothing else is.
  }
}

std::string describe(const std::exception& e) {
  // Specific types are tested before the general what(). A filesystem error is a system_error, so
  // it yields its code and not the paths in its message.
  if (const auto* j = dynamic_cast<const nlohmann::json::exception*>(&e)) {
    return "JSON error " + std::to_string(j->id);
  }
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    return std::string(s->code().category().name()) + " error " + std::to_string(s->code().value()) + " (" +
           s->code().message() + ")";
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  return e.what();
}

std::string describe_current() {
  try {
    // Rethrowing needs an exception in flight; outside a catch block this would terminate the
    // program.
    throw;
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown exception";
  }
}

void failed(std::string_view module, std::string_view what) {
  try {
    std::string line(what);
    line += ": ";
    line += describe_current();
    write(Level::Warning, module, line);
  } catch (...) {
    // Out of memory while logging: the line is lost, nothing else is.
  }
}

}  // namespace corvane::log
