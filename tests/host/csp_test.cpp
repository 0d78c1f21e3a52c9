#include "host/csp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/assets.h"
#include "host/origins.h"

namespace corvane::assets::testing {
const Bundle& fixture();  // built from tests/fixtures/assets
}  // namespace corvane::assets::testing

namespace corvane::csp {
namespace {

namespace fs = std::filesystem;
const fs::path kWeb = fs::path(CORVANE_SOURCE_DIR) / "web";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "'sha256-…'" of the bytes, computed by the openssl and base64 commands.
std::string openssl_source(const std::string& bytes) {
  char temp[] = "/tmp/corvane-csp-XXXXXX";
  const int fd = mkstemp(temp);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  std::ofstream(temp, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string command = std::string("openssl dgst -sha256 -binary ") + temp + " | base64";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = p ? pclose(p) : -1;
  unlink(temp);
  if (status != 0) return "openssl failed";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "'sha256-" + out + "'";
}

// The rendered policy as directive name to its sources; every directive must appear once.
std::map<std::string, std::vector<std::string>> parse(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = policy.find("; ", start);
    std::istringstream words(policy.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string name, source;
    words >> name;
    EXPECT_FALSE(out.count(name)) << "directive given twice: " << name;
    auto& sources = out[name];
    while (words >> source) sources.push_back(source);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::vector<std::string> strings(std::span<const std::string_view> v) { return {v.begin(), v.end()}; }

// What the policy must guarantee whatever else it allows: no eval, no plug-ins, no framing by other
// sites, no base-URL rewriting, no cleartext or wildcard sources, and inline scripts only by hash.
TEST(Csp, ThePolicyKeepsScriptsPluginsAndFramingLockedDown) {
  auto p = parse(page_policy({}, {}));
  EXPECT_EQ(p.size(), directives().size());
  EXPECT_EQ(joined(p["object-src"]), "'none'");
  EXPECT_EQ(joined(p["frame-ancestors"]), "'none'");
  EXPECT_EQ(joined(p["base-uri"]), "'none'");
  EXPECT_EQ(joined(p["default-src"]), "'self'");
  for (const auto& [name, sources] : p) {
    for (const std::string& source : sources) {
      EXPECT_NE(source, "'unsafe-eval'") << name;
      EXPECT_EQ(source.find('*'), std::string::npos) << name << ": " << source;
      EXPECT_FALSE(source.starts_with("http:") || source.starts_with("ws:")) << name << ": " << source;
    }
  }
  for (const std::string& source : p["script-src"]) EXPECT_NE(source, "'unsafe-inline'");
  // Connections go to the page's own origin or, encrypted, to the hosts the program names.
  const std::string backend(origins::kBackendHost);
  EXPECT_EQ(p["connect-src"], (std::vector<std::string>{"'self'", "https://" + backend, "wss://" + backend,
                                                        "https://" + std::string(origins::kBreachRangeHost),
                                                        "https://" + std::string(origins::kProductSiteHost)}));

  // Without hashes every directive is rendered as the map holds it, once, in a policy without a
  // trailing separator.
  EXPECT_FALSE(page_policy({}, {}).ends_with(";"));
  for (const Directive& d : directives()) EXPECT_EQ(joined(p[std::string(d.name)]), d.sources) << d.name;
}

TEST(Csp, HashesGoToScriptSrcOnlyGlobalFirst) {
  const std::string_view global[] = {"'sha256-g1'", "'sha256-g2'"};
  const std::string_view own[] = {"'sha256-p1'"};
  auto p = parse(page_policy(global, own));
  EXPECT_EQ(p.size(), 13u);
  EXPECT_EQ(joined(p["script-src"]), "'self' 'wasm-unsafe-eval' 'sha256-g1' 'sha256-g2' 'sha256-p1'");
  EXPECT_EQ(joined(p["style-src"]), "'self' 'unsafe-inline'");
  EXPECT_EQ(joined(parse(page_policy({}, own))["script-src"]), "'self' 'wasm-unsafe-eval' 'sha256-p1'");
}

// The inline scripts of our own pages: script elements without attributes (the pages keep to that).
std::vector<std::string> inline_scripts(const std::string& html) {
  static const std::regex kScript("<script>([\\s\\S]*?)</script>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kScript); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

TEST(Csp, EveryPageOfTheBundleCarriesTheHashesOfItsScripts) {
  const assets::Bundle& b = assets::embedded();
  // Global list: one hash per script asset, in path order, of the file's bytes.
  std::vector<std::string> global;
  for (const assets::Asset& a : b.assets) {
    if (a.path.ends_with(".js") || a.path.ends_with(".mjs")) {
      global.push_back(openssl_source(read_file(kWeb / std::string(a.path.substr(1)))));
    }
  }
  EXPECT_EQ(strings(b.global_script_hashes), global);

  for (const std::string page : {"/index.html", "/desktop-alert.html", "/desktop-remote.html"}) {
    SCOPED_TRACE(page);
    const std::string html = read_file(kWeb / page.substr(1));
    ASSERT_EQ(html.find('\r'), std::string::npos) << "pages use LF line ends only";
    std::vector<std::string> own;
    for (const std::string& script : inline_scripts(html)) own.push_back(openssl_source(script));
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(strings(assets::page_script_hashes(b, page)), own);

    const assets::Response r = assets::serve(b, page);
    ASSERT_EQ(r.headers.size(), 2u);
    ASSERT_EQ(r.headers[1].first, "Content-Security-Policy");
    auto policy = parse(r.headers[1].second);
    EXPECT_EQ(policy.size(), 13u);
    std::vector<std::string> script_src = {"'self'", "'wasm-unsafe-eval'"};
    script_src.insert(script_src.end(), global.begin(), global.end());
    script_src.insert(script_src.end(), own.begin(), own.end());
    EXPECT_EQ(policy["script-src"], script_src);
    EXPECT_EQ(joined(policy["style-src"]), "'self' 'unsafe-inline'");
  }
}

TEST(Csp, FixturePagesHashTheTextTheEngineRuns) {
  const assets::Bundle& f = assets::testing::fixture();
  const auto hashes = [&](std::string_view page) { return strings(assets::page_script_hashes(f, page)); };

  EXPECT_EQ(hashes("/index.html"),
            (std::vector<std::string>{openssl_source("window.first = 1;"),
                                      openssl_source("\n  window.second = \"<b>2</b>\";\n")}));
  // Only script elements without "src", in document order; nothing in comments, titles, styles or
  // text areas; tag names in any case; empty scripts too.
  EXPECT_EQ(hashes("/tricky.html"),
            (std::vector<std::string>{openssl_source("upper();"), openssl_source("dataSrc();"), openssl_source(""),
                                      openssl_source("\nlast(\"</scrip\");\n")}));
  // CR LF and lone CR are hashed as LF, as the engine's parser hands the script over.
  EXPECT_EQ(hashes("/crlf.html"),
            (std::vector<std::string>{openssl_source("\nwindow.crlf = 1;\nwindow.cr = 2;\nwindow.end = 3;\n")}));
  // A page without inline scripts has an entry, and its policy still lists the global hashes.
  EXPECT_TRUE(hashes("/plain.html").empty());
  EXPECT_EQ(f.pages.size(), 8u);
  auto plain = parse(assets::serve(f, "/plain.html").headers.at(1).second);
  EXPECT_EQ(plain["script-src"].size(), 2 + f.global_script_hashes.size());

  // The fixture's altered page: the first script was changed by one byte after hashing.
  const std::string tampered = *assets::decode(*assets::find(f, "/tampered.html"));
  EXPECT_NE(tampered.find("<script> window.altered = true;</script>"), std::string::npos);
  EXPECT_EQ(hashes("/tampered.html"), (std::vector<std::string>{openssl_source("window.altered = true;"),
                                                                 openssl_source("window.intact = true;")}));
  EXPECT_NE(hashes("/tampered.html")[0], openssl_source(" window.altered = true;"));
}

}  // namespace
}  // namespace corvane::csp
