/*
 * Finds out whether a newer release exists, fetches its installer and hands it to the desktop to
 * open. The path runs from check, which gets the manifest and has parse validate it, through
 * download, which stores the installer in a fresh folder and compares its size and digest, to
 * launch. launch opens whatever path it is given, so it belongs after a successful download. The
 * transfers run in a separate curl process, and failures come back as short codes.
 */
#include "app/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>


#include "base/digest.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/random.h"
#include "platform/process.h"
#include "host/origins.h"
#include "shell/shell.h"

namespace corvane::self_update {

namespace {

constexpr const char* kCurl = "/usr/bin/curl";
// Both process limits lie a little above curl's own --max-time (25 against 20 seconds, 910 against
// 900), so curl normally gives up first.
constexpr auto kManifestToolLimit = std::chrono::seconds(25);
constexpr auto kInstallerToolLimit = std::chrono::seconds(910);
constexpr std::size_t kReadChunk = 1u << 20;

Failure fail(const char* code) { return Failure{code}; }

// ---- Version texts ----------------------------------------------------------------------------

// An unsigned 64-bit decimal number: an optional "+", then one or more digits and nothing else.
std::optional<std::uint64_t> decimal(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : part) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so the value cannot wrap. The maximum is 18446744073709551615:
    // after 1844674407370955161 a digit 5 still fits, while a 6 gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- Manifest -----------------------------------------------------------------------------------

// A member that must be a string; a missing or non-string member counts as the empty string.
std::string text_member(const json::Value& object, std::string_view key) {
  return json::get_string(object, key).value_or(std::string());
}

bool lower_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Files --------------------------------------------------------------------------------------

// Reads the descriptor to its end through SHA-256.
std::optional<FileDigest> digest_fd(int fd) { return digest::sha256_fd(fd, kReadChunk); }

}  // namespace

std::string Site::domain() const {
  const std::string_view o = origin;
  const auto at = o.find("://");
  return std::string(at == std::string_view::npos ? o : o.substr(at + 3));
}

Site default_site() { return Site{std::string(origins::kProductSite), std::string(origins::kUpdatePlatform)}; }

std::optional<Numbers> numbers(std::string_view text) {
  std::string_view rest = text::trim(text);
  Numbers out{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    auto value = decimal(part);
    if (!value || count == 3) return std::nullopt;
    out[count++] = *value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return out;
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9. If either text is not a version, the
// answer is false and no update is offered.
bool newer(std::string_view candidate, std::string_view current) {
  const auto a = numbers(candidate);
  const auto b = numbers(current);
  if (!a || !b) return false;
  return *a > *b;  // lexicographic: the first unequal pair decides
}

bool valid_filename(std::string_view name) {
  // Dots are permitted below, so these two names must be refused outright; "..." and ".a" pass.
  if (name.empty() || name.size() > kFilenameMaxChars || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<Release> parse(std::string_view manifest, std::string_view current, std::string_view platform) {
  // The transfer's own limit does not hold for a body whose size is not announced.
  if (manifest.size() > kManifestMaxBytes) return fail("invalid");
  const std::optional<json::Value> doc = json::parse(manifest);
  if (!doc) return fail("invalid");
  const std::optional<std::string> version = json::get_string(*doc, "version");
  if (!version || !numbers(*version)) return fail("invalid");

  const auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_array()) return fail("no_installer");
  const json::Value* element = nullptr;
  for (const json::Value& e : *platforms) {
    // The first entry for the platform decides. A later duplicate is not looked at, even if this
    // one fails the checks below.
    if (e.is_object() && json::get_string(e, "platform") == platform) {
      element = &e;
      break;
    }
  }
  if (element == nullptr) return fail("no_installer");

  Release r;
  r.version = *version;
  r.current = std::string(current);
  r.filename = text_member(*element, "filename");
  r.url = text_member(*element, "url");
  r.sha256 = text_member(*element, "sha256");
  // Capitals are accepted in the manifest but lowered here, because both the check below and the
  // comparison in download are exact.
  for (char& c : r.sha256) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  r.bytes = json::get_u64(*element, "bytes").value_or(0);
  // The address must be exactly prefix, version, slash and file name, so a manifest cannot point
  // to another place. A missing member has become the empty text or 0 and fails here too.
  const bool ok = text_member(*element, "version") == r.version && valid_filename(r.filename) &&
                  r.url == std::string(kInstallerPrefix) + r.version + "/" + r.filename && lower_hex_digest(r.sha256) &&
                  r.bytes >= 1 && r.bytes <= kInstallerMaxBytes;
  if (!ok) return fail("invalid");
  // An equal or older release is still a success, with newer set to false.
  r.newer = newer(r.version, r.current);
  return r;
}

Result<Release> check(const Site& site, std::string_view current) {
  // With -f an HTTP error counts as a failure, so an error page is not parsed as a manifest.
  // Redirects are followed, but --proto holds them to https as well.
  const std::optional<std::string> body =
      platform::run_with_input(kCurl,
                           {"-fsSL", "--proto", "=https", "--tlsv1.2", "--max-time", "20", "--max-filesize",
                            std::to_string(kManifestMaxBytes), site.origin + std::string(kManifestPath)},
                           std::nullopt, kManifestToolLimit);
  if (!body) return fail("unavailable");
  return parse(*body, current, site.platform);
}

std::filesystem::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

Result<std::filesystem::path> download(const Site& site, const Release& release,
                                       const std::filesystem::path& temp_root) {
  // The name becomes a path component below: it must never name the folder or its parent.
  if (!valid_filename(release.filename)) return fail("download_failed");
  const std::filesystem::path folder = temp_root / (std::string(kFolderPrefix) + random::token(12));
  // mkdir fails on a name that already exists, so the folder is new, and mode 0700 keeps other
  // users out.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail("unavailable");
  const std::filesystem::path target = folder / release.filename;

  // The limit is one byte above the announced size. For 1000 bytes, a body of 1001 still arrives
  // and ends as "integrity", while an announced 5000 is stopped by curl and ends as
  // "download_failed".
  const std::optional<std::string> done =
      platform::run_with_input(kCurl,
                           {"-fsSL", "--proto", "=https", "--tlsv1.2", "--max-time", "900", "--max-filesize",
                            std::to_string(release.bytes + 1), "-o", target.string(), site.origin + release.url},
                           std::nullopt, kInstallerToolLimit);
  if (!done) return fail("download_failed");

  struct stat st {};
  // Size and digest are both taken from this one descriptor, so they describe the same file even
  // if the name changes hands. A link in its place is refused.
  const fd::Owned file = files::open_regular(target, files::Links::Refuse, &st);
  if (!file) return fail("download_failed");
  // A size that differs needs no digest.
  if (static_cast<std::uint64_t>(st.st_size) == release.bytes) {
    const std::optional<FileDigest> digest = digest_fd(file.get());
    if (!digest) return fail("download_failed");
    // The digest brings its own byte count, compared too in case the length changed after the
    // first look.
    if (digest->bytes == release.bytes && digest->sha256 == release.sha256) return target;
  }
  std::error_code ignored;
  // A file with the wrong content is not left lying about; if it cannot be removed, the answer
  // stays the same.
  std::filesystem::remove(target, ignored);
  return fail("integrity");
}

std::optional<FileDigest> sha256_file(const std::filesystem::path& path) {
  // Opened and hashed as in download, so the two digests can be compared.
  const fd::Owned file = files::open_regular(path, files::Links::Refuse);
  if (!file) return std::nullopt;
  return digest_fd(file.get());
}

Status launch(shell::Shell& shell, const std::filesystem::path& installer) {
  // Success means only that the shell took the path, not that the installation ran.
  if (!shell.open_url(installer.string())) return fail("unavailable");
  return success();
}

}  // namespace corvane::self_update
