/*
 * Runs the main window: its size and visibility, quick access, and what its page may load, open or
 * download. Window steps go through the UI thread, while the quick-access flag in the application
 * state changes at once and decides how a later loss of focus is treated. Page requests are parsed
 * as URLs first, and text that does not parse is refused. Downloads pass an origin check and then
 * get a cleaned, unused file name.
 */
#include "app/main_window.h"

#include <sys/stat.h>

#include <string>

#include "app/app_state.h"
#include "app/page_events.h"
#include "host/origins.h"
#include "app/lock.h"
#include "base/text.h"

namespace corvane::main_window {

namespace {

// Counts the name before numbering. The longest suffix, " (999)", adds 6, so a stored name has at
// most 156 characters, each one byte.
constexpr std::size_t kMaxDownloadName = 150;
constexpr int kMaxDownloadNumber = 999;

bool in_download_alphabet(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
         c == ')' || c == '-' || c == '.' || c == '_';
}

// Maps each character (code point) of UTF-8 text through the download alphabet: one output
// character per input character, at most `max` of them. A maximal ill-formed subsequence counts as
// one character.
std::string clean_download_name(std::string_view name, std::size_t max) {
  std::string out;
  // The decoder moves i forward itself, so one pass may consume several bytes yet adds one
  // character. "a/é.txt" becomes "a__.txt": no path separator gets through.
  for (std::size_t i = 0; i < name.size() && out.size() < max;) {
    const char32_t c = text::next(name, i);
    out += in_download_alphabet(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

// lstat: a dangling symbolic link is a taken name, so a download is never written through a link.
bool taken(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

namespace {

// The host the shell would use for its assets over HTTP; we serve them only through the custom
// scheme, but the host is refused as an external address all the same.
constexpr std::string_view kLocalAssetHttpHost = "corvane.localhost";
constexpr std::string_view kFallbackDownloadName = "corvane-export.json";
constexpr std::string_view kUnknownFinishedName = "The file";

std::string last_component(const std::string& path) {
  // A path that ends in a slash gives an empty name, which both callers replace with a fallback.
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool on_window_event(App& app, std::string_view label, shell::WindowEvent event) {
  AppState* state = app.state();
  if (label != kLabel || state == nullptr) return false;
  switch (event) {
    case shell::WindowEvent::CloseRequested:
      lock_vault(app, /*clear_clipboard=*/false);
      end_quick(app, /*hide=*/false);
      // The vault is locked and quick access ended by now, whichever way the close goes. Without a
      // tray, false lets the window close.
      if (!state->tray_present.load()) return false;
      app.shell.hide(kLabel);
      return true;
    case shell::WindowEvent::FocusLost:
      // The prompt may itself take the focus, and that must not lock the vault or hide the window
      // the user is unlocking.
      if (state->biometric_prompt.load()) return false;
      if (state->quick_mode.load()) {
        end_quick(app, /*hide=*/true);
      } else if (state->settings && state->settings->get().lockOnBlur) {
        lock_vault(app, /*clear_clipboard=*/false);
      }
      return false;
    default:
      return false;
  }
}

bool external(const url::Url& u) {
  if (u.scheme() != "http" && u.scheme() != "https") return false;
  if (!u.host_record() || u.hostname().empty() || u.hostname() == kLocalAssetHttpHost) return false;
  return !origins::is_app(u) && u.username().empty() && u.password().empty();
}

bool allow_navigation(App& app, std::string_view label, const std::string& text) {
  const auto u = url::parse(text);
  if (!u) return false;
  if (origins::is_app(*u)) return true;
  // Opening the browser does not change the answer: the web view is still refused the address. The
  // browser gets the parsed and rewritten form, not the page's raw text.
  if (label == kLabel && external(*u)) app.shell.open_url(u->href());
  return false;
}

void new_window_requested(App& app, std::string_view label, const std::string& text) {
  const auto u = url::parse(text);
  if (label == kLabel && u && external(*u)) app.shell.open_url(u->href());
}

std::optional<std::string> download_starting(App& app, const shell::DownloadStart& download) {
  if (download.window != kLabel) return std::nullopt;
  const auto u = url::parse(download.url);
  if (!u || u->scheme() != "blob") return std::nullopt;
  // The path of a blob URL is itself a URL that starts with the origin of the page that made it,
  // so a second parse gives the origin to check.
  const auto inner = url::parse(u->pathname());
  if (!inner || !origins::is_app(*inner)) return std::nullopt;
  const auto folder = app.shell.downloads_dir();
  if (!folder) return std::nullopt;
  std::string name = last_component(download.suggested_name);
  // A name that is empty or not valid UTF-8 is replaced whole rather than repaired.
  if (name.empty() || !text::valid(name)) name = kFallbackDownloadName;
  auto target = download_target(*folder, name);
  if (!target) return std::nullopt;
  return target->string();
}

void download_finished(App& app, const shell::DownloadEnd& download) {
  std::string name = download.path ? last_component(*download.path) : std::string();
  // The name goes into a JSON detail, which has to be valid UTF-8. A download that ended without a
  // path gets the neutral text as well.
  if (name.empty() || !text::valid(name)) name = kUnknownFinishedName;
  // Into the web view that raised the download.
  app.shell.evaluate(download.window, event_script(events::kDownloadFinished, {{"name", name}, {"ok", download.ok}}));
}

std::optional<std::filesystem::path> download_target(const std::filesystem::path& folder, std::string_view name) {
  std::string clean = clean_download_name(name, kMaxDownloadName);
  // Trimming both ends keeps "." and ".." from surviving as names and leaves no hidden file:
  // "..report.json " becomes "report.json". A name of nothing but dots and spaces finds no first
  // character and takes the default below.
  const auto first = clean.find_first_not_of(". ");
  const auto last = clean.find_last_not_of(". ");
  clean = first == std::string::npos ? std::string() : clean.substr(first, last - first + 1);
  if (clean.empty()) clean = "corvane-export";

  // After the trim a dot is neither first nor last, so stem and extension are both non-empty when
  // there is one. "a.tar.gz" splits into "a.tar" and ".gz", and its second copy is "a.tar (2).gz".
  const auto dot = clean.rfind('.');
  const std::string stem = dot == std::string::npos ? clean : clean.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : clean.substr(dot);

  std::filesystem::path candidate = folder / clean;
  if (!taken(candidate)) return candidate;
  // Numbers start at 2 because the plain name counts as the first copy.
  for (int n = 2; n <= kMaxDownloadNumber; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

void show(App& app, ShowMode mode) {
  app.shell.run_on_ui([app, mode] {
    auto& shell = app.shell;
    if (!shell.has_window(kLabel)) return;
    shell.unminimize(kLabel);
    // The size is set before the window is shown, so it does not appear at the old size and then
    // jump.
    if (mode == ShowMode::Full) shell.set_inner_size(kLabel, kFullWidth, kHeight);
    if (mode == ShowMode::Compact) shell.set_inner_size(kLabel, kCompactWidth, kHeight);
    shell.show(kLabel);
    shell.focus(kLabel);
  });
}

void refocus(App& app) {
  app.shell.run_on_ui([app] {
    if (app.shell.has_window(kLabel)) app.shell.focus(kLabel);
  });
}

void quick_access_window(App& app) {
  // Set before the window steps are queued, so a focus loss during opening is already treated as
  // quick access.
  if (AppState* state = app.state()) state->quick_mode.store(true);
  show(app, ShowMode::Compact);
  app.shell.run_on_ui([app] {
    if (app.shell.has_window(kLabel)) app.shell.set_keep_above(kLabel, true);
  });
}

bool end_quick(App& app, bool hide) {
  AppState* state = app.state();
  if (state == nullptr || !state->quick_mode.exchange(false)) return false;
  app.shell.run_on_ui([app, hide] {
    if (!app.shell.has_window(kLabel)) return;
    // Undone even when the window stays visible, because the same window goes on as the ordinary
    // main window.
    app.shell.set_keep_above(kLabel, false);
    if (hide) app.shell.hide(kLabel);
  });
  return true;
}

}  // namespace corvane::main_window
