/*
 * Checks the web assets built into the program and the way requests are answered from them. The
 * embedded bundle is compared with the files of the web folder, read from the source tree at run
 * time, while a smaller fixture bundle supplies look-up cases the real pages do not have. Tables
 * of requests go through serve, and each answer is held against the decoded asset that should have
 * supplied it. For the failure cases a private copy of the fixture gets damaged streams, so the
 * shared bundles stay unchanged. The last tests take the steps of a request one by one: cutting
 * the URL to a path, normalising it and choosing the content type.
 */
#include "host/assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/csp.h"

namespace corvane::assets {
namespace testing {
const Bundle& fixture();  // built from tests/fixtures/assets
}  // namespace testing

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const fs::path kWeb = fs::path(CORVANE_SOURCE_DIR) / "web";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so the comparison with its asset is what reports it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  // Appends by count and not as a C string, so zero bytes in the output survive.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the command and gives its exit status; output of a command that failed is
  // dropped, even if some had arrived.
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

bool have_brotli_cli() { return run("command -v brotli >/dev/null 2>&1 && echo yes").value_or("") == "yes\n"; }

// The window size a Brotli stream declares in its header (RFC 7932 section 9.1), in bits.
int window_bits(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return -1;
  // The header is read from the lowest bit up. For a window of 22 the low four bits are 1011: the
  // first bit is 1, the next three give 5, and 17 + 5 = 22.
  const unsigned b = stream[0] | (stream.size() > 1 ? stream[1] << 8 : 0);
  if ((b & 1) == 0) return 16;
  if (const unsigned n = (b >> 1) & 7; n != 0) return 17 + static_cast<int>(n);
  // Reached only when the first four bits are 0001; the next three then select the small windows,
  // so 2 gives 10 and 7 gives 15. Zero there means 17.
  if (const unsigned m = (b >> 4) & 7; m != 0) return 8 + static_cast<int>(m);
  return 17;
}

// Names are compared exactly, case included, and the first match wins. Keep the response alive
// while the returned view is in use.
std::optional<std::string_view> header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(AssetBundle, HoldsEveryFileOfWebAsItsOwnBytesInStreamsOfWindow22) {
  const Bundle& b = embedded();
  std::set<std::string> files, pages, scripts;
  for (const auto& e : fs::recursive_directory_iterator(kWeb)) {
    if (!e.is_regular_file()) continue;
    // Builds the key form the bundle uses: a leading slash and forward slashes, relative to the
    // web folder.
    const std::string key = "/" + fs::relative(e.path(), kWeb).generic_string();
    files.insert(key);
    if (key.ends_with(".html")) pages.insert(key);
    if (key.ends_with(".js") || key.ends_with(".mjs")) scripts.insert(key);
  }
  std::set<std::string> keys;
  for (const Asset& a : b.assets) keys.insert(std::string(a.path));
  // Equality works both ways: a file that was not embedded fails, and so does an asset whose file
  // is gone.
  EXPECT_EQ(keys, files);
  EXPECT_TRUE(std::is_sorted(b.assets.begin(), b.assets.end(),
                             [](const Asset& x, const Asset& y) { return x.path < y.path; }));
  // Guards the comparisons around it, which would also hold if both the folder and the bundle were
  // empty.
  EXPECT_GE(pages.size(), 3u);
  EXPECT_EQ(b.pages.size(), pages.size());
  EXPECT_EQ(b.global_script_hashes.size(), scripts.size());

  const bool cli = have_brotli_cli();
  // Records a failure but goes on, so the checks that do not need the command still run.
  if (!cli) ADD_FAILURE() << "the brotli command is missing (scripts/setup.sh installs it)";
  // mkstemp writes the final name over the X's, so this must be a writable array. The descriptor
  // is closed at once because the file is reopened by name for each asset.
  char temp[] = "/tmp/corvane-assets-XXXXXX";
  const int fd = mkstemp(temp);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Asset& a : b.assets) {
    SCOPED_TRACE(std::string(a.path));
    // The leading slash has to go: joining a path with an absolute one would discard the web
    // folder.
    const std::string source = read_file(kWeb / std::string(a.path.substr(1)));
    EXPECT_EQ(window_bits(a.stream), 22);
    EXPECT_EQ(decode(a), source);
    // Compares addresses: find must return the bundle's own element, not an equal one.
    EXPECT_EQ(find(b, a.path), &a);
    if (cli) {
      // A second implementation of the format decodes the stored stream to the same bytes.
      std::ofstream(temp, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(a.stream.data()), static_cast<std::streamsize>(a.stream.size()));
      // The temporary stream above ends with its statement, which flushes and closes the file
      // before the command reads it.
      EXPECT_EQ(run("brotli -d -c "s + temp), source);
    }
  }
  unlink(temp);
}

TEST(AssetBundle, IdenticalFilesShareOneStream) {
  const Bundle& f = testing::fixture();
  for (const Asset& a : f.assets) {
    SCOPED_TRACE(std::string(a.path));
    EXPECT_EQ(window_bits(a.stream), 22);  // also for the empty file
    // Tests that decoding succeeded, not that there is content, so the empty file passes too.
    EXPECT_TRUE(decode(a));
  }
  EXPECT_EQ(find(f, "/empty.txt")->size, 0u);
  const Asset* a = find(f, "/chunk.js");
  const Asset* b = find(f, "/chunk-copy.js");
  ASSERT_TRUE(a && b);
  // Equal data pointers prove that the bytes are stored once; equal content alone would not.
  EXPECT_EQ(a->stream.data(), b->stream.data());
  EXPECT_NE(find(f, "/help.html")->stream.data(), find(f, "/help/index.html")->stream.data());
  EXPECT_EQ(find(f, "/CHUNK.JS"), nullptr);  // byte for byte, no case folding
  EXPECT_EQ(find(f, "chunk.js"), nullptr);
}

// One row of a serve table. The policy flag says whether the answer must carry a
// Content-Security-Policy header.
struct Case {
  std::string request;
  std::string served;  // the asset whose bytes answer
  std::string type;
  bool policy;
};

void check(const Bundle& b, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + c.request + "\"");
    const Response r = serve(b, c.request);
    const Asset* asset = find(b, c.served);
    // Ends the whole table, as the asset is dereferenced below; the other mismatches are recorded
    // and the loop goes on.
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, decode(*asset));
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "corvane://localhost");
    if (c.policy) {
      EXPECT_EQ(header(r, "Content-Security-Policy"),
                csp::page_policy(b.global_script_hashes, page_script_hashes(b, c.served)));
    } else {
      EXPECT_EQ(header(r, "Content-Security-Policy"), std::nullopt);
    }
    // Pins the exact number of headers, so one added to serve fails here until the tables take it
    // in.
    EXPECT_EQ(r.headers.size(), c.policy ? 2u : 1u);
  }
}

TEST(AssetServe, ServesTheDesktopPagesAndFallsBackToTheConsole) {
  // A URL of a foreign scheme, host or port counts as an empty path and so gets /index.html, even
  // where it names another existing page. "/%69ndex.html" is found because %69 decodes to "i", and
  // "/desktop-remote" because ".html" is tried after the bare name.
  check(embedded(), {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"corvane://localhost", "/index.html", "text/html", true},
      {"corvane://localhost/", "/index.html", "text/html", true},
      {"corvane://localhost/index.html?x=1#y", "/index.html", "text/html", true},
      {"/index.html#frag?not-a-query", "/index.html", "text/html", true},
      {"/%69ndex.html", "/index.html", "text/html", true},
      {"/app/x", "/index.html", "text/html", true},
      {"/nope/deeper/", "/index.html", "text/html", true},
      {"corvane://evil/desktop-alert.html", "/index.html", "text/html", true},
      {"corvane://localhost.evil/desktop-alert.html", "/index.html", "text/html", true},
      {"corvane://localhost:8080/desktop-alert.html", "/index.html", "text/html", true},
      {"https://localhost/desktop-alert.html", "/index.html", "text/html", true},
      {"/desktop-alert.html", "/desktop-alert.html", "text/html", true},
      {"corvane://localhost/desktop-alert.html?toast=1", "/desktop-alert.html", "text/html", true},
      {"/desktop-remote", "/desktop-remote.html", "text/html", true},
      {"/index.js", "/index.js", "text/javascript", false},
      {"/cv-common.js?v=2", "/cv-common.js", "text/javascript", false},
      {"/desktop.css", "/desktop.css", "text/css", false},
      {"/logo.svg", "/logo.svg", "image/svg+xml", false},
      // The type follows the requested path, the policy the asset that answers.
      {"/missing.js", "/index.html", "text/javascript", true},
      {"/missing.svg", "/index.html", "image/svg+xml", true},
  });
}

TEST(AssetServe, FollowsTheLookUpOrderAndTypesOfTheFixture) {
  // "/help/" loses its last slash, and then "/help.html" comes before "/help/index.html". "/app"
  // has no page of its own and ends at /index.html. The webmanifest row shows that a text/html
  // type alone brings no policy: its extension is unknown, and the asset is no page.
  check(testing::fixture(), {
      {"/app/desktop", "/app/desktop.html", "text/html", true},
      {"/app/desktop/", "/app/desktop.html", "text/html", true},
      {"/help/", "/help.html", "text/html", true},
      {"/help", "/help.html", "text/html", true},
      {"/help/index", "/help/index.html", "text/html", true},
      {"/help/index.html", "/help/index.html", "text/html", true},
      {"/app", "/index.html", "text/html", true},
      {"/chunk.js", "/chunk.js", "text/javascript", false},
      {"/module.mjs", "/module.mjs", "text/javascript", false},
      {"/style.css", "/style.css", "text/css", false},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml", false},
      {"/fav%69con.svg?x#y", "/favicon.svg", "image/svg+xml", false},
      {"/font.woff2", "/font.woff2", "font/woff2", false},
      {"/image.png", "/image.png", "image/png", false},
      {"/icon.ico", "/icon.ico", "image/vnd.microsoft.icon", false},
      {"/pixel.gif", "/pixel.gif", "image/gif", false},
      {"/index.txt", "/index.txt", "text/plain", false},
      {"/empty.txt", "/empty.txt", "text/plain", false},
      {"/data.json", "/data.json", "application/json", false},
      {"/manifest.webmanifest", "/manifest.webmanifest", "text/html", false},
      {"/plain.html", "/plain.html", "text/html", true},
      {"/plain", "/plain.html", "text/html", true},
  });
}

// A copy of a bundle whose listed assets carry other streams or sizes.
struct Patched {
  std::vector<Asset> assets;
  // Backing bytes for a replaced stream. An asset only views its stream, so the bytes must live as
  // long as the bundle that is served.
  std::vector<std::uint8_t> garbage;
  Bundle bundle;
  explicit Patched(const Bundle& from) : assets(from.assets.begin(), from.assets.end()), bundle(from) {
    // The copied bundle still views the original's assets until this line points it at the vector
    // above. A change made through at() therefore shows in the bundle, and a copy of a Patched
    // would view the vector of the one it came from.
    bundle.assets = assets;
  }
  // The path must exist in the bundle, because the search result is dereferenced unchecked.
  Asset& at(std::string_view path) {
    return *std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == path; });
  }
};

TEST(AssetServe, AStreamThatFailsToDecodeCountsAsMissing) {
  const Bundle& f = testing::fixture();
  // Expected bodies come from the undamaged fixture, before any patch.
  const std::string index = *decode(*find(f, "/index.html"));
  const std::string help_index = *decode(*find(f, "/help/index.html"));

  {  // Truncated: the look-up goes on to the next candidate.
    Patched p(f);
    Asset& help = p.at("/help.html");
    help.stream = help.stream.first(help.stream.size() / 2);
    const Response r = serve(p.bundle, "/help/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, help_index);
  }
  {  // Trailing bytes after the stream's end.
    Patched p(f);
    Asset& help = p.at("/help.html");
    p.garbage.assign(help.stream.begin(), help.stream.end());
    p.garbage.push_back(0);
    // Set only after the vector is complete, since a later push_back could move the bytes away
    // from under the view.
    help.stream = p.garbage;
    EXPECT_EQ(decode(help), std::nullopt);
    EXPECT_EQ(serve(p.bundle, "/help").body, help_index);
  }
  {  // A stream that decodes to more or fewer bytes than recorded.
    Patched p(f);
    Asset& help = p.at("/help.html");
    help.size -= 1;
    EXPECT_EQ(decode(help), std::nullopt);
    // From one below the true size to one above it: 100 would go to 99 and then to 101.
    help.size += 2;
    EXPECT_EQ(decode(help), std::nullopt);
  }
  {  // Not Brotli at all, and an empty stream.
    Patched p(f);
    p.garbage = {0xFF, 0xFF, 0xFF, 0xFF};
    p.at("/chunk.js").stream = p.garbage;
    p.at("/module.mjs").stream = {};
    const Response js = serve(p.bundle, "/chunk.js");
    // With no other candidate left the body is that of /index.html, while the type still follows
    // the requested .js path.
    EXPECT_EQ(js.body, index);
    EXPECT_EQ(js.content_type, "text/javascript");
    EXPECT_EQ(serve(p.bundle, "/module.mjs").body, index);
  }
}

TEST(AssetServe, AnswersStatus500WhenNothingCanBeServed) {
  const Bundle& f = testing::fixture();
  {
    Patched p(f);
    Asset& index = p.at("/index.html");
    index.stream = index.stream.first(3);
    // Each of these ends at /index.html, either directly or as the last fallback, so its broken
    // stream leaves nothing to serve.
    for (const std::string request : {"/", "", "/index.html", "/nope", "corvane://evil/"}) {
      SCOPED_TRACE(request);
      const Response r = serve(p.bundle, request);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.content_type, "text/plain");
      EXPECT_EQ(r.body, "asset could not be decoded: /index.html");
      EXPECT_TRUE(r.headers.empty());
    }
    // Other assets are still served.
    EXPECT_EQ(serve(p.bundle, "/help").status, 200);
  }
  // An empty bundle takes the other error: the asset is not found, rather than found and
  // undecodable.
  const Response empty = serve(Bundle{}, "/");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.content_type, "text/plain");
  EXPECT_EQ(empty.body, "asset not found: /index.html");
}

TEST(AssetPath, RequestPathDropsQueryFragmentAndOwnOrigin) {
  // The own origin counts only when the end of the URL, "/", "?" or "#" follows it. "localhostx"
  // and "localhost:1" are therefore foreign and give an empty path, as does a relative "x/y".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/b?c=d#e", "/a/b"},
      {"/a#b?c", "/a"},
      {"?x", ""},
      {"corvane://localhost", ""},
      {"corvane://localhost/x/y?z", "/x/y"},
      {"corvane://localhost?x", ""},
      {"corvane://localhost#x", ""},
      {"corvane://localhostx/y", ""},
      {"corvane://localhost:1/y", ""},
      {"corvane://other/y", ""},
      {"http://localhost/y", ""},
      {"x/y", ""},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(request_path(url), path) << url;
}

TEST(AssetPath, NormalisationRemovesOneSlashEachSideAndDecodesPercentEscapes) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  // The default name stands in for "" and "/" only: "//" loses both slashes and stays empty.
  // Invalid UTF-8 is replaced after decoding, once for each longest valid start of a sequence: F0
  // 9F 98 could still have become a character and gives one replacement, while in E0 80 the second
  // byte can never follow the first, which gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", ""},
      {"/a/", "a"},
      {"/a//", "a/"},
      {"//a", "/a"},
      {"a", "a"},
      {"/%2F", "/"},            // the trailing "/" is removed before decoding
      {"/a%2F", "a/"},
      {"/%41%62%7e", "Ab~"},
      {"/%zz%4%", "%zz%4%"},    // malformed escapes stay
      {"/%2", "%2"},
      {"/%00", "\0"s},
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"/%FF", fffd},
      {"/%C0%AF", fffd + fffd}, // overlong
      {"/%E0%80", fffd + fffd},
      {"/%F0%9F%98", fffd},     // truncated sequence: one replacement
      {"/%F0%9F%98x", fffd + "x"},
      {"/%ED%A0%80", fffd + fffd + fffd},  // surrogate
      {"/%F4%90%80%80", fffd + fffd + fffd + fffd},
      {"/\xC3", fffd},          // raw bytes are checked too
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in;
}

TEST(AssetContentType, SignatureFirstThenTheNormalisedPathsExtension) {
  const std::string png = "\x89PNG\r\n\x1A\n....";
  // Known leading bytes beat the extension, so PNG data named a.txt is image/png; only .svg skips
  // that look. HTML text is no such signature. Extensions are case-sensitive and come from the
  // last path segment, so "x.CSS" and "v1.2/file" get the text/html default. The wasm row passes
  // its length because a zero byte would end the literal.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a.txt", png, "image/png"},
      {"a.js", "wOF2xxxx", "font/woff2"},
      {"a", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"a.webp", "RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"a.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"icon.svg", png, "image/svg+xml"},  // never sniffed
      {"a.svg.txt", "<svg/>", "text/plain"},
      {"x.css", "", "text/css"},
      {"x.less", "", "text/css"},
      {"x.sass", "", "text/css"},
      {"x.styl", "", "text/css"},
      {"x.csv", "", "text/csv"},
      {"x.html", "", "text/html"},
      {"x.ico", "", "image/vnd.microsoft.icon"},
      {"x.mjs", "", "text/javascript"},
      {"x.json", "{}", "application/json"},
      {"x.jsonld", "", "application/ld+json"},
      {"x.mp4", "", "video/mp4"},
      {"x.bin", "", "application/octet-stream"},
      {"x.rtf", "", "application/rtf"},
      {"x.txt", "<!DOCTYPE html>", "text/plain"},
      {"x.CSS", "", "text/html"},
      {"x.webmanifest", "{}", "text/html"},
      {"README", "", "text/html"},
      {"v1.2/file", "", "text/html"},
      {"x.", "", "text/html"},
  };
  for (const auto& [path, content, type] : cases) EXPECT_EQ(content_type(path, content), type) << path;
}

}  // namespace
}  // namespace corvane::assets
