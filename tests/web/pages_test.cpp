// The desktop pages' scripts, run by node against a fake DOM (tests/web/pages_test.js).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(DesktopPages, HandleTheirGlobalsEventsAndBridgeCalls) {
  const std::string source = CORVANE_SOURCE_DIR;
  const std::string command = "node '" + source + "/tests/web/pages_test.js' '" + source + "/web' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  // The runner names each case it passed; these are the console's panels.
  for (const char* name : {"ok   console: switches protection on", "ok   console: a cvn request shows its detail",
                           "ok   console: a request for a locked key loads", "ok   console: settings switch",
                           "ok   console: the protection badge says", "ok   console: secrets kept in memory only",
                           "ok   console: a locked console answers cvn", "ok   console: a request for a locked key the"}) {
    EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
  }
}

}  // namespace
