// The embedded asset bundle and how the shell's application protocol serves it.
//
// Each asset is one Brotli stream (window 2^22) in a table generated at build time from web/ by
// tools/asset_bundle.cpp; identical files share a stream. Every response decodes afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::assets {

struct Asset {
  std::string_view path;                  // "/"-prefixed, "/" separated, e.g. "/index.html"
  std::span<const std::uint8_t> stream;   // Brotli stream of the file's bytes
  std::size_t size = 0;                   // decoded size
};

// Inline-script hashes of one HTML page, in document order ("'sha256-<base64>'").
struct Page {
  std::string_view path;
  std::span<const std::string_view> script_hashes;
};

// A view of a bundle. The tables are sorted by path (byte order) for exact look-up.
struct Bundle {
  std::span<const Asset> assets;
  std::span<const std::string_view> global_script_hashes;  // one per ".js"/".mjs" asset, in path order
  std::span<const Page> pages;                             // one per ".html" asset
};

// The bundle built from web/ (generated code, library corvane_assets).
const Bundle& embedded();

// Exact look-up; nullptr when absent.
const Asset* find(const Bundle& bundle, std::string_view path);
// The page's inline-script hashes; empty when the bundle has no entry for it.
std::span<const std::string_view> page_script_hashes(const Bundle& bundle, std::string_view path);
// The asset's bytes, or nothing when its stream does not decode to exactly its recorded size.
std::optional<std::string> decode(const Asset& asset);

// The steps of serving, exposed for tests.
// A request URL without query and fragment and without the application's own origin. A URL of any
// other origin gives "". Text without a scheme is taken as a path on the own origin.
std::string request_path(std::string_view url);
// One trailing "/" removed, percent-decoded (invalid UTF-8 replaced by U+FFFD); "" becomes
// "index.html", anything else loses one leading "/".
std::string normalize(std::string_view path);
// By the content's signature (binary formats only; never for a path ending in ".svg"), else by the
// normalised path's last "."-separated part.
std::string_view content_type(std::string_view normalized_path, std::string_view content);

struct Response {
  int status = 200;
  std::string content_type;
  // Besides the content type: "Access-Control-Allow-Origin" and, for pages, "Content-Security-Policy".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves a request URL (or a path with query) from the bundle. Never fails: when nothing can be
// served, not even "/index.html", the answer has status 500, "text/plain" and the error's text.
Response serve(const Bundle& bundle, std::string_view url);

}  // namespace corvane::assets
