// The browser-file readers on arbitrary file contents: the first byte picks the file (a Chromium
// profile's Preferences, an extension's messages.json, Firefox's extensions.json or a browser's
// Local State), the rest is its text. They never fail, and every record keeps its caps: names of at
// most 120 characters, versions 40, at most 30 sorted distinct permissions, valid UTF-8 throughout.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/text.h"
#include "watch/endpoint.h"
#include "watch/extensions.h"

namespace {

namespace fs = std::filesystem;
namespace extensions = corvane::extensions;

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) corvane::text::next(s, i);
  return n;
}

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "cv-extfuzz-XXXXXX").string();
    fs::path p = ::mkdtemp(pattern.data());
    fs::create_directories(p / "Default/Extensions/abc/1_0/_locales/en");
    fs::create_directories(p / "firefox");
    std::ofstream(p / "Default/Extensions/abc/1_0/manifest.json") << R"({"name":"__MSG_name__","default_locale":"en"})";
    return p;
  }();
  return dir;
}

void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void check(const std::vector<extensions::BrowserExtension>& list) {
  if (list.size() > extensions::kMaxExtensions) __builtin_trap();
  for (const auto& e : list) {
    for (const std::string* s : {&e.id, &e.name, &e.version, &e.source}) {
      if (!corvane::text::valid(*s)) __builtin_trap();
    }
    if (e.name.empty() || chars(e.version) > 40 || e.permissions.size() > extensions::kMaxPermissions) __builtin_trap();
    if (chars(e.name) > 120 && e.name != e.id) __builtin_trap();
    for (std::size_t i = 1; i < e.permissions.size(); ++i) {
      if (!(e.permissions[i - 1] < e.permissions[i])) __builtin_trap();
    }
    (void)corvane::json::compact(e.to_json());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path& dir = folder();
  switch (data[0] % 4) {
    case 0:
      write(dir / "Default/Preferences", text);
      check(extensions::chromium_profile("chrome", dir / "Default", "Default", "Default profile"));
      break;
    case 1: {
      write(dir / "Default/Preferences", R"({"extensions":{"settings":{"abc":{"location":1}}}})");
      write(dir / "Default/Extensions/abc/1_0/_locales/en/messages.json", text);
      check(extensions::chromium_profile("chrome", dir / "Default", "Default", "Default profile"));
      break;
    }
    case 2:
      write(dir / "firefox/extensions.json", text);
      check(extensions::firefox_profile(dir / "firefox", "x.default", "default"));
      break;
    default:
      write(dir / "Local State", text);
      for (const auto& [dir_name, name] : corvane::endpoint::profile_names(dir)) {
        if (!corvane::text::valid(name) || chars(name) > 60) __builtin_trap();
      }
      break;
  }
  return 0;
}
