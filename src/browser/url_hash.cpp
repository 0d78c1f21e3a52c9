/*
 * Turns a web address into the Base64 SHA-256 keys of its host-and-path expressions. hashes calls
 * expressions, which parses the address, brings host, path and query to one canonical spelling and
 * hands them to expressions_from_parts. That function takes its parts as they come, so
 * canonicalising must happen before it. An address that cannot be used gives an empty list rather
 * than an error, and no state is kept between calls.
 */
#include "browser/url_hash.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"

namespace corvane::url_hash {

namespace {

// One left-to-right pass; true when something was decoded (each "%XY" decoded shortens the text).
bool unescape_once(std::string_view in, std::string& out) {
  out = url::percent_decode(in);
  return out.size() != in.size();
}

// Appends `candidate` unless the list holds it already.
void add(std::vector<std::string>& list, std::string candidate) {
  for (const std::string& s : list) {
    if (s == candidate) return;
  }
  list.push_back(std::move(candidate));
}

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "/a/" gives
// "", "a" and "", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Every run of `c` replaced by one `c`.
std::string collapse(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c && !out.empty() && out.back() == c) continue;
    out += ch;
  }
  return out;
}

bool is_ipv4(std::string_view host) {
  const std::vector<std::string_view> labels = split(host, '.');
  if (labels.size() != 4) return false;
  for (std::string_view l : labels) {
    if (l.empty() || l.size() > 3) return false;
    for (char c : l) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

std::optional<std::string> canonical_host(std::string_view serialized) {
  std::string host = text::ascii_lower(unescape_repeatedly(serialized));
  const std::size_t first = host.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  // Example: in "..a..b." the first byte that is no dot is at 2 and the last at 5, so the four
  // bytes "a..b" remain and collapse to "a.b".
  host = collapse(std::string_view(host).substr(first, host.find_last_not_of('.') - first + 1), '.');
  if (host.empty() || host.size() > kMaxHostBytes) return std::nullopt;
  return escape_special(host);
}

std::string canonical_path(std::string_view parsed) {
  if (parsed.empty()) parsed = "/";
  const std::string raw = unescape_repeatedly(parsed);
  std::vector<std::string_view> kept;
  for (std::string_view piece : split(raw, '/')) {
    if (piece == ".") continue;
    if (piece == "..") {
      // For "/../b" this removes the empty piece before the first slash, and with it the leading
      // slash, which is put back below.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '/';
    joined += kept[i];
  }
  std::string path = collapse(joined, '/');
  if (!path.starts_with('/')) path.insert(0, "/");
  // Dropped dot segments take their slash with them: "/a/b/.." is "/a" by now but names a
  // directory, so it becomes "/a/". Otherwise expressions_from_parts would take "a" for a file
  // name.
  if ((parsed.ends_with('/') || parsed.ends_with("/.") || parsed.ends_with("/..")) && !path.ends_with('/')) {
    path += '/';
  }
  return escape_special(path);
}

std::string canonical_query(std::optional<std::string_view> parsed) {
  std::string_view q = parsed.value_or(std::string_view());
  if (q.starts_with('?')) q.remove_prefix(1);
  if (q.empty()) return {};
  return "?" + escape_special(unescape_repeatedly(q));
}

}  // namespace

std::string unescape_repeatedly(std::string_view bytes) {
  std::string current(bytes);
  std::string next;
  for (int pass = 0; pass < kMaxUnescapePasses; ++pass) {
    // Example: "%2541" becomes "%41", then "A"; the third pass changes nothing and ends the loop.
    if (!unescape_once(current, next)) break;
    current.swap(next);
  }
  return current;
}

std::string escape_special(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // As unsigned char, the byte 0xE9 has the high half 14 and the low half 9, giving "%E9"; a
    // negative char would index outside kHex.
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F || b == '#' || b == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<std::string> expressions_from_parts(std::string_view host, std::string_view path,
                                                std::string_view query) {
  std::vector<std::string> hosts;
  add(hosts, std::string(host));
  if (!host.starts_with('[') && !is_ipv4(host)) {
    const std::vector<std::string_view> labels = split(host, '.');
    const std::size_t n = labels.size();
    // Starts at the last five labels, or after the first label of a shorter host, and stops at
    // two. Seven labels start at index 2 and give suffixes of 5, 4, 3 and 2 labels, which with the
    // host itself makes five.
    for (std::size_t i = n > 6 ? n - 5 : 1; i + 2 <= n && hosts.size() < kMaxHosts; ++i) {
      std::string suffix;
      for (std::size_t j = i; j < n; ++j) {
        if (j > i) suffix += '.';
        suffix += labels[j];
      }
      add(hosts, std::move(suffix));
    }
  }

  std::vector<std::string> paths;
  if (!query.empty()) add(paths, std::string(path) + std::string(query));
  add(paths, std::string(path));
  add(paths, "/");
  std::vector<std::string_view> components;
  for (std::string_view c : split(path, '/')) {
    if (!c.empty()) components.push_back(c);
  }
  // What follows the last slash is a file name, not a directory: "/a/b.html" gets the prefix "/a/"
  // but not "/a/b.html/".
  if (!path.ends_with('/') && !components.empty()) components.pop_back();
  std::string prefix = "/";
  for (std::string_view c : components) {
    // With a query, a path longer than "/" has three entries by now, which leaves room for three
    // directories; without one, for four.
    if (paths.size() >= kMaxPaths) break;
    prefix += c;
    prefix += '/';
    add(paths, prefix);
  }

  std::vector<std::string> out;
  out.reserve(hosts.size() * paths.size());
  for (const std::string& h : hosts) {
    for (const std::string& p : paths) out.push_back(h + p);
  }
  return out;
}

std::vector<std::string> expressions(std::string_view address) {
  std::string cleaned;
  cleaned.reserve(address.size());
  for (char c : address) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::optional<url::Url> parsed = url::parse(text::trim(cleaned));
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->host_record()) return {};
  const std::optional<std::string> host = canonical_host(parsed->host_record()->serialize());
  if (!host) return {};
  return expressions_from_parts(*host, canonical_path(parsed->pathname()), canonical_query(parsed->query()));
}

std::vector<std::string> hashes(std::string_view address) {
  std::vector<std::string> out;
  for (const std::string& e : expressions(address)) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    // One failed digest empties the whole result, so a caller never gets a list with some
    // expressions left out.
    if (EVP_Digest(e.data(), e.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
      return {};
    }
    out.push_back(base64::encode(digest, base64::Form::Standard));
  }
  return out;
}

}  // namespace corvane::url_hash
