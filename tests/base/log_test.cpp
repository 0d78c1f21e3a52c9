/*
 * Checks what reaches the log by two routes: a sink that records each call in a global vector, and
 * the default sink with standard error redirected into a pipe. The fixture empties the vector and
 * installs the recorder before each test, and a null sink brings the default back. The failure
 * helper is called inside catch blocks because it describes the exception being handled, which it
 * is not passed.
 */
#include "base/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::log {
namespace {

struct Line {
  Level level;
  std::string module;
  std::string text;
};
std::vector<Line> g_lines;

void record(Level level, std::string_view module, std::string_view text) {
  // The views are copied into owned strings, so a recorded line does not depend on the caller's
  // text staying alive.
  g_lines.push_back({level, std::string(module), std::string(text)});
}

class Log : public testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    set_sink(&record);
  }
  void TearDown() override { set_sink(nullptr); }
};

TEST_F(Log, ALineIsOneLineOfBoundedCleanText) {
  // Control characters are dropped, not replaced: "refused\r\nforged" joins into "refusedforged",
  // and the colour sequence loses its escape byte but keeps the printable "[31m".
  warning("link\nserver", "refused\r\nforged: line\x1b[31m");
  write(Level::Notice, "m", std::string(5000, 'x'));
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].level, Level::Warning);
  EXPECT_EQ(g_lines[0].module, "linkserver");
  EXPECT_EQ(g_lines[0].text, "refusedforged: line[31m");
  EXPECT_EQ(g_lines[1].text, std::string(kMaxText, 'x'));
}

TEST_F(Log, AFailureNamesTheExceptionButNeverTheInputAJsonErrorQuotes) {
  const std::string secret = "hunter2-correct-horse";
  // The JSON string is never closed, so the library throws a parse error whose own message quotes
  // the text read so far. Only its id, 101, may be logged.
  try {
    (void)nlohmann::json::parse("{\"password\": \"" + secret);
  } catch (...) {
    failed("settings", "reading the record");
  }
  try {
    throw std::system_error(ENOSPC, std::generic_category());
  } catch (...) {
    failed("store", "saving");
  }
  try {
    throw std::runtime_error("no clipboard owner");
  } catch (...) {
    failed("shield", "pass");
  }
  try {
    throw 7;
  } catch (...) {
    failed("x", "y");
  }
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0].text.find(secret), std::string::npos) << g_lines[0].text;
  EXPECT_EQ(g_lines[0].text, "reading the record: JSON error 101");
  // Searching backwards from position 0 is a prefix test. The words after the bracket come from
  // the C library and are not compared.
  EXPECT_EQ(g_lines[1].text.rfind("saving: generic error 28 (", 0), 0u) << g_lines[1].text;
  EXPECT_EQ(g_lines[2].text, "pass: no clipboard owner");
  EXPECT_EQ(g_lines[3].text, "y: unknown exception");
  for (const Line& l : g_lines) EXPECT_EQ(l.level, Level::Warning);
}

TEST(LogDefaultSink, WritesWholeLinesToStandardError) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  set_sink(nullptr);
  warning("watch", "pass failed");
  notice("cli", "listening");
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Restoring standard error closed one copy of the write end and this closes the last. With a
  // copy still open, the read loop below would never reach end of file.
  close(ends[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(ends[0]);
  EXPECT_EQ(out, "corvane: warning: watch: pass failed\ncorvane: notice: cli: listening\n");
}

}  // namespace
}  // namespace corvane::log
