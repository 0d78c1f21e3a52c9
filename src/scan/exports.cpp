#include "scan/exports.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/gobject.h"
#include "scan/rules.h"

namespace corvane::sprawl {

namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";

bool has_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

// The stem and extension of a file name, lower-cased in ASCII (see rules.cpp on why the raw bytes
// serve as well as the name decoded with U+FFFD). No extension without a dot, or when the only dot
// leads the name.
struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};

StemAndExtension split_name(std::string_view file_name) {
  const std::string name = text::ascii_lower(file_name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

bool dataless(const struct stat&) { return false; }

bool load_text(int folder, const char* name, const std::string& path, secret::String& out, struct stat& status,
               const DatalessCheck& is_dataless) {
  secret::wipe(out.data(), out.size());
  out.clear();
  const fd::Owned file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes) return false;
  if (dataless(status) || (is_dataless && is_dataless(path, status))) return false;
  // A file that grows past the limit while it is read is refused as well.
  if (!files::read_all(file.get(), out, kMaxFileBytes)) return false;
  if (std::memchr(out.data(), '\0', std::min(out.size(), kBinaryWindow)) != nullptr) return false;
  if (!text::valid(out.view())) {
    std::string decoded = text::utf8_lossy(out.view());
    secret::wipe(out.data(), out.size());
    out.assign(decoded.data(), decoded.size());
    secret::wipe(decoded);
  }
  return true;
}

std::optional<secret::String> read_text(const std::filesystem::path& path, const DatalessCheck& is_dataless) {
  secret::String text;
  struct stat status {};
  if (!load_text(AT_FDCWD, path.c_str(), path.native(), text, status, is_dataless)) return std::nullopt;
  return text;
}

bool named_like_passwords_name(std::string_view file_name) {
  const auto [stem, extension] = split_name(file_name);
  if (!extension) return false;
  static constexpr std::array<std::string_view, 12> kExtensions{"md",  "txt", "csv", "xls",  "doc",   "rtf",
                                                                "odt", "ods", "xlsx", "docx", "pages", "numbers"};
  if (std::find(kExtensions.begin(), kExtensions.end(), *extension) == kExtensions.end()) return false;
  return has_any(stem, {"password", "passwords", "passwort", "contraseña", "mot de passe", "logins", "credentials",
                        "passcodes"});
}

bool named_like_passwords(const std::filesystem::path& path) {
  return named_like_passwords_name(path.filename().native());
}

bool password_export(const std::filesystem::path& path, std::string_view first_line) {
  const auto [stem, extension] = split_name(path.filename().native());
  if (extension != "csv") return false;
  const std::string header = text::ascii_lower(first_line);
  return has_any(header, {"password"}) && has_any(header, {"url", "website", "login_uri", "origin"}) &&
         has_any(header, {"username", "login", "email"});
}

bool unprotected_ssh_key(std::string_view text) {
  const std::size_t marker = text.find(kOpensshBegin);
  if (marker == std::string_view::npos) return false;
  const std::string_view rest = text.substr(marker + kOpensshBegin.size());
  // Only the first 64 characters of the body count: the format's magic text and the cipher name.
  constexpr std::size_t kChars = 64;
  secret::String body;
  for (std::size_t pos = 0; pos < rest.size();) {
    const Line line = line_at(rest, pos);
    pos = line.next;
    const std::string_view content = rest.substr(line.begin, line.end - line.begin);
    if (content.substr(0, 8) == "-----END") break;
    text::append_without_white_space(body, content);
    if (body.size() >= 4 * kChars) break;  // surely 64 characters by now
  }
  std::string_view head = text::first_chars(body.view(), kChars);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < head.size(); ++chars) i += text::decode(head, i).size;
  head = text::first_chars(head, chars / 4 * 4);
  const auto decoded = base64::decode(head, base64::Form::Standard);
  if (!decoded) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  return bytes.find("none") != std::string_view::npos;
}

std::optional<secret::String> extract(const std::filesystem::path& path, std::uint64_t line, std::string_view rule) {
  const Rule* found = find_rule(rule);
  if (found == nullptr) return std::nullopt;
  const std::optional<secret::String> text = read_text(path);
  if (!text) return std::nullopt;
  const std::string_view t = text->view();
  const auto row = static_cast<std::size_t>(found - RULES.data());
  if (row == kPrivateKeyRow) {
    // The block starts at the first unencrypted private-key begin line, so a certificate or an
    // encrypted key earlier in the file is never handed over as the key.
    const std::optional<regex::Match> begin = compiled()[kPrivateKeyRow].search(t);
    if (!begin) return std::nullopt;
    const std::size_t end = t.find("-----END", begin->end);
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t close = t.find("-----", end + 8);
    if (close == std::string_view::npos) return std::nullopt;
    secret::String block(t.substr(begin->begin, close + 5 - begin->begin));
    block += '\n';
    return block;
  }
  if (line == 0) return std::nullopt;
  std::uint64_t number = 1;
  std::size_t pos = 0;
  for (; number < line && pos < t.size(); ++number) pos = line_at(t, pos).next;
  if (pos >= t.size()) return std::nullopt;  // fewer lines than that
  const Line l = line_at(t, pos);
  const std::string_view content = t.substr(l.begin, l.end - l.begin);
  const std::optional<regex::Match> m = compiled()[row].search(content);
  if (!m) return std::nullopt;
  // Every rule's group takes at least one character, so an empty value means it took no part.
  const regex::Span value = m->group(found->group);
  if (value.empty()) return std::nullopt;
  return secret::String(value.of(content));
}

std::optional<secret::String> read_export(const std::filesystem::path& path) {
  std::optional<secret::String> text = read_text(path);
  if (!text || !password_export(path, first_line(text->view()))) return std::nullopt;
  return text;
}

bool inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

Status trash(const std::filesystem::path& path, const std::vector<std::filesystem::path>& allowed) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return Failure{"not_found"};
  if (std::none_of(allowed.begin(), allowed.end(), [&](const auto& root) { return inside(root, canonical); })) {
    return Failure{"not_allowed"};
  }
  struct stat status {};
  if (::lstat(canonical.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return Failure{"not_allowed"};
  const platform::GObjectPtr<GFile> file(g_file_new_for_path(canonical.c_str()));
  GError* error = nullptr;
  if (!g_file_trash(file.get(), nullptr, &error)) {
    g_clear_error(&error);
    return Failure{"trash_failed"};
  }
  return success();
}

}  // namespace corvane::sprawl
