// The main window, labelled "main".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "host/app.h"
#include "base/url.h"

namespace corvane::main_window {

inline constexpr std::string_view kLabel = "main";

// How `show` sizes the window before it shows and focuses it.
enum class ShowMode : unsigned {
  Full = 0,      // 1240 x 820
  Compact = 1,   // 480 x 820
  KeepSize = 2,  // unchanged
};

inline constexpr int kFullWidth = 1240;
inline constexpr int kCompactWidth = 480;
inline constexpr int kHeight = 820;
inline constexpr int kMinWidth = 380;
inline constexpr int kMinHeight = 560;

// Unminimises, sizes, shows and focuses the main window. From any thread: off the UI thread the
// steps are queued in order. Does nothing when there is no main window.
void show(App& app, ShowMode mode);

// Gives the main window the focus.
void refocus(App& app);

// Quick access: the compact window kept above other windows.
void quick_access_window(App& app);
// Ends quick access when it is on (exactly one of two concurrent calls does the window steps); the
// window leaves the level above others and is hidden when `hide` is true. True when this call ended
// it: its window steps are then queued on the UI thread (done already when called there).
bool end_quick(App& app, bool hide);

// The window-event handler (on the UI thread). Close: the lock steps without the clipboard, quick
// access ended, and with a tray the close is prevented (answers true) and the window hidden. Focus
// lost: nothing during a biometric prompt; in quick access the window hides; otherwise the vault
// locks when lockOnBlur is on.
bool on_window_event(App& app, std::string_view label, shell::WindowEvent event);

// The page handlers. The shell calls them on the UI thread.
// True for an http or https address with a host that is not ours and carries no user name or password.
bool external(const url::Url& u);
// Navigation of window `label` to `url`: the main window loads only its own origin and opens external
// addresses in the default browser; the other windows load only the own origin.
bool allow_navigation(App& app, std::string_view label, const std::string& url);
// A page asked for a new window (always refused): external addresses go to the default browser.
void new_window_requested(App& app, std::string_view label, const std::string& url);
// Downloads: only page-made data (a blob of the own origin) from the main window, into Downloads.
std::optional<std::string> download_starting(App& app, const shell::DownloadStart& download);
void download_finished(App& app, const shell::DownloadEnd& download);

// Where a download named `name` (as the web view suggests it) is stored in `folder`: the name cut to
// 150 characters of a safe alphabet, trimmed of dots and spaces, and numbered " (2)" to " (999)" when
// taken. None when every numbered name is taken too: a download never replaces an existing file.
std::optional<std::filesystem::path> download_target(const std::filesystem::path& folder, std::string_view name);

}  // namespace corvane::main_window
