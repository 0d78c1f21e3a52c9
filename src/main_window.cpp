#include "main_window.h"

#include <sys/stat.h>

#include <string>

namespace corvane::main_window {

namespace {

constexpr std::size_t kMaxDownloadName = 150;
constexpr int kMaxDownloadNumber = 999;

bool in_download_alphabet(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
         c == ')' || c == '-' || c == '.' || c == '_';
}

// Maps each character (code point) of UTF-8 text through the download alphabet: one output
// character per input character, at most `max` of them. A byte that does not start a valid sequence
// counts as one character.
std::string clean_download_name(std::string_view name, std::size_t max) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size() && out.size() < max) {
    const auto lead = static_cast<unsigned char>(name[i]);
    std::size_t len = 1;
    if (lead >= 0xc2 && lead <= 0xdf) len = 2;
    else if (lead >= 0xe0 && lead <= 0xef) len = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) len = 4;
    bool valid = i + len <= name.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(name[i + k]) & 0xc0) == 0x80;
    if (!valid) len = 1;
    out += (len == 1 && in_download_alphabet(lead)) ? static_cast<char>(lead) : '_';
    i += len;
  }
  return out;
}

// lstat: a dangling symbolic link is a taken name, so a download is never written through a link.
bool taken(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> download_target(const std::filesystem::path& folder, std::string_view name) {
  std::string clean = clean_download_name(name, kMaxDownloadName);
  const auto first = clean.find_first_not_of(". ");
  const auto last = clean.find_last_not_of(". ");
  clean = first == std::string::npos ? std::string() : clean.substr(first, last - first + 1);
  if (clean.empty()) clean = "corvane-export";

  const auto dot = clean.rfind('.');
  const std::string stem = dot == std::string::npos ? clean : clean.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : clean.substr(dot);

  std::filesystem::path candidate = folder / clean;
  if (!taken(candidate)) return candidate;
  for (int n = 2; n <= kMaxDownloadNumber; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

void show(App& app, ShowMode mode) {
  auto& shell = app.shell;
  if (!shell.has_window(kLabel)) return;
  switch (mode) {
    case ShowMode::KeepSize:
      shell.unminimize(kLabel);
      shell.show(kLabel);
      shell.focus(kLabel);
      break;
  }
}

}  // namespace corvane::main_window
