// Build-time generator of an asset bundle: turns every file of a folder into a Brotli stream (window
// 2^22; identical files share one stream), computes the script hashes of the content-security
// policy, and writes a C++ source with the sorted tables of corvane::assets::Bundle.
//
//   asset_bundle --input DIR [--input DIR]... --output FILE.cpp --function ns::name
//                [--alter-inline-script /page.html]...
//
// With several folders, a file of a later folder replaces the file of the same path in an earlier one.
//
// --alter-inline-script is for test fixtures only: after hashing, it inserts one space at the start
// of the page's first inline script, so the stored script no longer matches its hash.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWindowBits = 22;
constexpr int kQuality = 11;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "asset_bundle: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "'sha256-<standard Base64 with padding>'"
std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) need = 0;
    else if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else return false;
    ++i;
    for (int k = 0; k < need; ++k, ++i) {
      if (i >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < lo || c > hi) return false;
      lo = 0x80, hi = 0xBF;
    }
  }
  return true;
}

// The text the web engine hashes: its HTML parser turns CR LF and lone CR into LF.
std::string engine_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Position of the closing tag "</name" (any case) followed by a delimiter, from `from`.
std::size_t find_end_tag(std::string_view html, std::string_view name, std::size_t from) {
  const std::string lowered = lower(html);
  const std::string needle = "</" + std::string(name);
  for (std::size_t at = lowered.find(needle, from); at != std::string::npos; at = lowered.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    if (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>') return at;
  }
  return std::string::npos;
}

struct Script {
  std::size_t begin = 0;  // the text between the opening and the closing tag
  std::size_t end = 0;
};

// The inline scripts (script elements without a "src" attribute) of a page, in document order.
// The scanner knows comments, attributes with quoted values and the raw-text elements whose content
// is not markup; pages that need more of the HTML parser than that are refused.
std::vector<Script> inline_scripts(std::string_view html, const std::string& name) {
  static const std::set<std::string, std::less<>> kRawText = {"style", "textarea", "title", "xmp", "iframe",
                                                              "noembed", "noframes", "noscript"};
  std::vector<Script> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos, 4) == "<!--") {
      const std::size_t body = pos + 4;
      if (html.substr(body, 1) == ">") {
        pos = body + 1;
      } else if (html.substr(body, 2) == "->") {
        pos = body + 2;
      } else {
        const std::size_t end = html.find("-->", body);
        if (end == std::string_view::npos) break;
        pos = end + 3;
      }
      continue;
    }
    if (pos + 1 >= html.size() || !is_alpha(html[pos + 1])) {
      ++pos;
      continue;
    }
    // Tag name, then attributes up to ">".
    std::size_t i = pos + 1;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
    const std::string tag = lower(html.substr(pos + 1, i - pos - 1));
    bool has_src = false;
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      const std::size_t name_begin = i;
      ++i;  // a name may begin with "="
      while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
      if (lower(html.substr(name_begin, i - name_begin)) == "src") has_src = true;
      std::size_t j = i;
      while (j < html.size() && is_space(html[j])) ++j;
      if (j < html.size() && html[j] == '=') {
        ++j;
        while (j < html.size() && is_space(html[j])) ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          const std::size_t close = html.find(html[j], j + 1);
          if (close == std::string_view::npos) fail(name + ": unterminated attribute value");
          i = close + 1;
        } else {
          while (j < html.size() && !is_space(html[j]) && html[j] != '>') ++j;
          i = j;
        }
      }
    }
    if (i >= html.size()) fail(name + ": unterminated tag <" + tag);
    const std::size_t content = i + 1;
    if (tag == "script") {
      const std::size_t end = find_end_tag(html, "script", content);
      if (end == std::string_view::npos) fail(name + ": unterminated script element");
      const std::string_view text = html.substr(content, end - content);
      // "<!--" switches the parser into escaped script states, where "</script>" may not end the element.
      if (text.find("<!--") != std::string_view::npos) fail(name + ": \"<!--\" inside a script element");
      if (!has_src) scripts.push_back({content, end});
      pos = end + 2;
    } else if (kRawText.count(tag)) {
      const std::size_t end = find_end_tag(html, tag, content);
      if (end == std::string_view::npos) fail(name + ": unterminated <" + tag + "> element");
      pos = end + 2;
    } else if (tag == "svg" || tag == "math") {
      // Scripts in foreign content are parsed differently (character references, CDATA).
      const std::size_t end = find_end_tag(html, tag, content);
      const std::string inner = lower(html.substr(content, end == std::string_view::npos ? std::string_view::npos
                                                                                        : end - content));
      if (inner.find("<script") != std::string::npos) fail(name + ": script element inside <" + tag + ">");
      pos = content;
    } else if (tag == "plaintext") {
      break;
    } else {
      pos = content;
    }
  }
  return scripts;
}

std::string compress(std::string_view data) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) fail("out of memory");
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, kQuality);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1u << 30)));
  std::string out;
  std::size_t avail_in = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::uint8_t buffer[1 << 16];
  while (!BrotliEncoderIsFinished(s)) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr)) {
      BrotliEncoderDestroyInstance(s);
      fail("Brotli compression failed");
    }
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliEncoderDestroyInstance(s);
  return out;
}

void check_round_trip(const std::string& stream, const std::string& data, const std::string& name) {
  std::string decoded(data.size(), '\0');
  std::size_t size = decoded.size();
  const auto r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &size,
                                         reinterpret_cast<std::uint8_t*>(decoded.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != data.size() || decoded != data) {
    fail(name + ": the compressed stream does not decode to the file");
  }
}

// A C++ string literal; every byte outside printable ASCII, and the quote and backslash, as an
// octal escape.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

struct File {
  std::string key;      // "/" + relative path
  std::string content;  // stored bytes
  std::size_t stream = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  std::string output, function;
  std::vector<std::string> alter;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(a));
    if (a == "--input") inputs.emplace_back(argv[++i]);
    else if (a == "--output") output = argv[++i];
    else if (a == "--function") function = argv[++i];
    else if (a == "--alter-inline-script") alter.emplace_back(argv[++i]);
    else fail("unknown argument " + std::string(a));
  }
  const auto sep = function.rfind("::");
  if (inputs.empty() || output.empty() || sep == std::string::npos || sep == 0) {
    fail("usage: asset_bundle --input DIR [--input DIR]... --output FILE.cpp --function ns::name [--alter-inline-script PAGE]...");
  }

  // Every regular file of the folders, keyed by its "/"-prefixed path, in byte order.
  std::map<std::string, std::string> contents;
  for (const std::string& input : inputs) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      contents["/" + fs::relative(it->path(), input).generic_string()] = read_file(it->path());
    }
    if (ec) fail("cannot list " + input + ": " + ec.message());
  }
  std::vector<File> files;
  for (auto& [key, content] : contents) files.push_back({key, std::move(content), 0});

  // Script hashes: each ".js"/".mjs" file as it is, and each inline script of each page.
  std::vector<std::string> global;
  std::map<std::string, std::vector<std::string>> pages;
  std::map<std::string, std::vector<Script>> page_scripts;
  for (const File& f : files) {
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) global.push_back(hash_source(f.content));
    if (!f.key.ends_with(".html")) continue;
    std::vector<std::string>& hashes = pages[f.key];
    const std::vector<Script> scripts = inline_scripts(f.content, f.key);
    for (const Script& s : scripts) {
      const std::string_view text = std::string_view(f.content).substr(s.begin, s.end - s.begin);
      if (text.find('\0') != std::string_view::npos || !valid_utf8(text)) {
        fail(f.key + ": an inline script holds a NUL byte or invalid UTF-8");
      }
      hashes.push_back(hash_source(engine_text(text)));
    }
    page_scripts[f.key] = scripts;
  }
  for (const std::string& page : alter) {
    auto file = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.key == page; });
    auto scripts = page_scripts.find(page);
    if (file == files.end() || scripts == page_scripts.end() || scripts->second.empty()) {
      fail(page + ": no page with an inline script to alter");
    }
    file->content.insert(scripts->second.front().begin, " ");
  }

  // One stream per distinct content.
  std::map<std::string_view, std::size_t> by_content;
  std::vector<std::string> streams;
  for (File& f : files) {
    const auto [it, fresh] = by_content.try_emplace(f.content, streams.size());
    if (fresh) {
      streams.push_back(compress(f.content));
      check_round_trip(streams.back(), f.content, f.key);
    }
    f.stream = it->second;
  }

  std::ostringstream out;
  out << "// Generated by asset_bundle from";
  for (const std::string& input : inputs) out << ' ' << fs::path(input).filename().string();
  out << "; do not edit.\n"
      << "#include \"host/assets.h\"\n\nnamespace {\n\nusing corvane::assets::Asset;\nusing corvane::assets::Page;\n\n";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    out << "constexpr std::uint8_t kStream" << i << "[] = {";
    for (std::size_t j = 0; j < streams[i].size(); ++j) {
      out << (j % 24 == 0 ? "\n   " : "") << ' ' << static_cast<unsigned>(static_cast<unsigned char>(streams[i][j]))
          << ',';
    }
    out << "\n};\n";
  }
  if (!files.empty()) {
    out << "\nconstexpr Asset kAssets[] = {\n";
    for (const File& f : files) {
      out << "    {" << literal(f.key) << ", kStream" << f.stream << ", " << f.content.size() << "},\n";
    }
    out << "};\n";
  }
  if (!global.empty()) {
    out << "\nconstexpr std::string_view kGlobal[] = {\n";
    for (const std::string& h : global) out << "    " << literal(h) << ",\n";
    out << "};\n";
  }
  std::size_t page_index = 0;
  for (const auto& [key, hashes] : pages) {
    if (hashes.empty()) {
      ++page_index;
      continue;
    }
    out << "\nconstexpr std::string_view kPage" << page_index++ << "[] = {\n";
    for (const std::string& h : hashes) out << "    " << literal(h) << ",\n";
    out << "};\n";
  }
  if (!pages.empty()) {
    out << "\nconstexpr Page kPages[] = {\n";
    page_index = 0;
    for (const auto& [key, hashes] : pages) {
      out << "    {" << literal(key) << ", ";
      if (hashes.empty()) out << "{}";
      else out << "kPage" << page_index;
      out << "},\n";
      ++page_index;
    }
    out << "};\n";
  }
  out << "\nconstexpr corvane::assets::Bundle kBundle{" << (files.empty() ? "{}" : "kAssets") << ", "
      << (global.empty() ? "{}" : "kGlobal") << ", " << (pages.empty() ? "{}" : "kPages") << "};\n\n"
      << "}  // namespace\n\nnamespace " << function.substr(0, sep) << " {\n\nconst corvane::assets::Bundle& "
      << function.substr(sep + 2) << "() { return kBundle; }\n\n}  // namespace " << function.substr(0, sep) << "\n";

  const std::string temp = output + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f.flush()) fail("cannot write " + temp);
  }
  std::error_code ec;
  fs::rename(temp, output, ec);
  if (ec) fail("cannot write " + output + ": " + ec.message());
  return 0;
}
