/*
 * Answers a request URL with a file from a table of Brotli-compressed assets. `serve` drives the
 * rest: it reduces the URL to a normalised path, tries up to four table keys built from it, and
 * returns the first one that is found and decodes. The content type comes from the decoded bytes
 * where a binary signature matches, otherwise from the requested name, and HTML pages also get a
 * security policy built from the bundle's script hashes. Nothing is cached or shared between
 * calls, but the look-ups rely on the bundle's tables being sorted by path.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "base/url.h"
#include "host/csp.h"
#include "host/origins.h"

namespace corvane::assets {

namespace {

// Has no leading "/" because `normalize` returns paths without one and `serve` puts it back.
constexpr std::string_view kIndex = "index.html";

bool starts_at(std::string_view content, std::size_t offset, std::string_view magic) {
  // The size test must come first: `substr` throws when the offset lies beyond the end of short
  // content.
  return content.size() >= offset + magic.size() && content.substr(offset, magic.size()) == magic;
}

// Signatures of binary formats. Text is never sniffed: scripts, styles, data and pages go by name.
std::string_view sniff(std::string_view c) {
  using namespace std::string_view_literals;
  if (starts_at(c, 0, "wOF2")) return "font/woff2";
  if (starts_at(c, 0, "wOFF")) return "font/woff";
  if (starts_at(c, 0, "OTTO")) return "font/otf";
  // The `sv` suffix keeps the NUL bytes. As a plain literal this signature would end at its first
  // byte, become empty and match all content.
  if (starts_at(c, 0, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_at(c, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_at(c, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_at(c, 0, "GIF87a") || starts_at(c, 0, "GIF89a")) return "image/gif";
  // The four bytes after "RIFF" hold a length that varies by file, so they are skipped and the
  // format name is checked at offset 8.
  if (starts_at(c, 0, "RIFF") && starts_at(c, 8, "WEBP")) return "image/webp";
  if (starts_at(c, 0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_at(c, 0, "%PDF-")) return "application/pdf";
  // The literal is split because a hex escape takes as many hex digits as follow, and the "a" of
  // "asm" is one.
  if (starts_at(c, 0, "\x00" "asm"sv)) return "application/wasm";
  if (starts_at(c, 0, "PK\x03\x04")) return "application/zip";
  if (starts_at(c, 0, "\x1F\x8B")) return "application/gzip";
  return {};
}

// The comparison is case-sensitive. A name without a dot or with an unlisted ending counts as a
// page, which suits requests such as "docs" that `serve` answers from "/docs.html".
std::string_view by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "text/html";
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

const Asset* find(const Bundle& bundle, std::string_view path) {
  // Binary search by byte order, so an unsorted table would hide entries. The returned pointer
  // refers into the bundle's own table and lives as long as that does.
  const auto it = std::lower_bound(bundle.assets.begin(), bundle.assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != bundle.assets.end() && it->path == path ? &*it : nullptr;
}

std::span<const std::string_view> page_script_hashes(const Bundle& bundle, std::string_view path) {
  const auto it = std::lower_bound(bundle.pages.begin(), bundle.pages.end(), path,
                                   [](const Page& p, std::string_view q) { return p.path < q; });
  return it != bundle.pages.end() && it->path == path ? it->script_hashes : std::span<const std::string_view>();
}

std::optional<std::string> decode(const Asset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  // The decoded size is known, so the output is one buffer of exactly that size: a stream that
  // would write more, stops short or leaves input unread is refused.
  std::string out(asset.size, '\0');
  std::size_t avail_in = asset.stream.size();
  const std::uint8_t* next_in = asset.stream.data();
  std::size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // The call advances the pointers and lowers both counts, so afterwards they tell how much input
  // is unread and how much of the buffer is unfilled.
  const BrotliDecoderResult r =
      BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // Success only means that the stream ended. A stream that ends early leaves `avail_out` above
  // zero, and trailing bytes leave `avail_in` above zero.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0) return std::nullopt;
  return out;
}

std::string request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (url.empty() || url.front() == '/') return std::string(url);
  if (url.starts_with(origins::kApp)) {
    // The character after the origin must be "/" or absent, otherwise a longer host name that
    // merely begins with the same text would pass as our own.
    const std::string_view rest = url.substr(origins::kApp.size());
    if (rest.empty() || rest.front() == '/') return std::string(rest);
  }
  return {};
}

std::string normalize(std::string_view path) {
  // This happens before decoding, so a final "%2F" survives as a slash, while the leading "/" is
  // removed after decoding. "/docs/" gives "docs", and "/" gives "index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string out = text::utf8_lossy(url::percent_decode(path));
  if (out.empty()) return std::string(kIndex);
  if (out.front() == '/') out.erase(0, 1);
  return out;
}

std::string_view content_type(std::string_view normalized_path, std::string_view content) {
  if (!normalized_path.ends_with(".svg")) {
    if (const std::string_view t = sniff(content); !t.empty()) return t;
  }
  return by_extension(normalized_path);
}

Response serve(const Bundle& bundle, std::string_view url) {
  const std::string path = normalize(request_path(url));
  const std::string base = "/" + path;
  // For "/docs/?x=1" the keys are "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html".
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/" + std::string(kIndex)};
  std::string errors[std::size(candidates)];
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& key = candidates[i];
    // Keys can repeat: for "/" the first and the last are both "/index.html". Copying the earlier
    // error keeps the last slot filled for the 500 answer.
    if (const auto* same = std::find(candidates, candidates + i, key); same != candidates + i) {
      errors[i] = errors[same - candidates];  // tried already
      continue;
    }
    const Asset* asset = find(bundle, key);
    if (!asset) {
      errors[i] = "asset not found: " + key;
      continue;
    }
    std::optional<std::string> body = decode(*asset);
    if (!body) {
      errors[i] = "asset could not be decoded: " + key;
      continue;
    }
    Response r;
    r.content_type = content_type(path, *body);
    r.headers.emplace_back("Access-Control-Allow-Origin", origins::kApp);
    // Tests the path of the asset found, not the requested one, since "docs" may have led to
    // "/docs.html".
    if (asset->path.ends_with(".html")) {
      r.headers.emplace_back("Content-Security-Policy",
                             csp::page_policy(bundle.global_script_hashes, page_script_hashes(bundle, asset->path)));
    }
    // Moved last, because the content type above is still read from the body.
    r.body = std::move(*body);
    return r;
  }
  // The error of the last candidate, "/index.html".
  return Response{500, "text/plain", {}, std::move(errors[std::size(candidates) - 1])};
}

}  // namespace corvane::assets
