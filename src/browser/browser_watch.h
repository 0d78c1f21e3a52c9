// Site blocking: what the vault pages decided about web sites (the user's and the organization's
// block lists, an optional allow-only set, a short memory of hosts closed as dangerous), the front
// browser tab as the desktop shows it, the tab scripts that read, redirect and close that tab, and
// the blocked page of the product's web site that a blocked tab is sent to.
//
// The lists live in memory only; the program keeps one set of them (lists()), filled by the page
// through browser_site_blocks. Tests make lists of their own with a clock of their own.
//
// The front application comes from the desktop (X11: the active window, its process and its class);
// its tab is reached through a scripting tool named by the tool table (platform::ToolTable::osascript).
// Without that tool no tab is ever read, redirected or closed, and no child process is started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/x11_front.h"

namespace corvane::browser_watch {

// --- Block lists and threat memory -----------------------------------------------------------------

inline constexpr std::size_t kMaxBlocks = 10'000;
inline constexpr std::size_t kMaxAllowOnly = 20'000;
inline constexpr std::size_t kMaxThreats = 500;
inline constexpr std::chrono::seconds kThreatLife{1800};
inline constexpr std::size_t kMaxHostBytes = 253;

// The attribution words; "corvane" is never stored in a list.
inline constexpr std::string_view kByYou = "you";
inline constexpr std::string_view kByOrganization = "organization";
inline constexpr std::string_view kByCorvane = "corvane";

struct SiteBlock {
  std::string host;
  std::string by;
  bool operator==(const SiteBlock&) const = default;
};

// A list of blocks as the page sends it: each an object with the texts "host" and "by" (other keys
// ignored) or a two-element array [host, by]; none when any entry is of another shape.
std::optional<std::vector<SiteBlock>> read_site_blocks(const nlohmann::json& value);

// Block-list and allow-only hosts: trimmed, trailing dots dropped, lower case, "www." dropped, at
// most 253 bytes of a-z 0-9 "-" "." with at least one ".".
std::optional<std::string> clean_block_host(std::string_view host);
// Threat hosts: trimmed, trailing dots dropped, lower case, at most 253 bytes of a-z 0-9 "-" "." ":"
// "[" "]".
std::optional<std::string> clean_threat_host(std::string_view host);
// The host itself, then the text after each "." from left to right.
std::vector<std::string> suffixes(std::string_view host);
// Whether the host is the product's web site (which serves the blocked page) or one of its
// sub-domains. Such a host is never blocked: its tab would be sent to itself again and again.
bool is_blocked_page_host(std::string_view host);

class Lists {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Lists(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;

  // Switches blocking and replaces the block list: organization entries first, at most 10,000.
  // Switching off also empties the threat memory and removes the allow-only set. The count stored.
  std::size_t set_blocks(const std::vector<SiteBlock>& blocks, bool active);
  // Replaces the allow-only set (none removes it); its size.
  std::size_t set_allow_only(const std::optional<std::vector<std::string>>& hosts);
  // The attribution word of the block that applies to the host, or none.
  std::optional<std::string> blocked_by(std::string_view host) const;
  // Remembers a host as closed as dangerous, for 1,800 s; the newest 500 are kept.
  void remember_threat(std::string_view host);
  // Whether the host was remembered less than 1,800 s ago.
  bool known_threat(std::string_view host) const;

  bool active() const { return active_.load(); }
  // Set when a tab was just redirected or closed; the watcher takes it and looks afresh.
  void set_recheck() { recheck_.exchange(true); }
  bool take_recheck() { return recheck_.exchange(false); }

 private:
  std::function<Clock::time_point()> now_;
  std::atomic<bool> active_{false};
  std::atomic<bool> recheck_{false};
  mutable std::mutex blocks_mutex_;
  std::vector<SiteBlock> blocks_;
  mutable std::mutex allow_mutex_;
  std::optional<std::set<std::string, std::less<>>> allow_only_;
  mutable std::mutex threats_mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> threats_;
};

// The program's lists.
Lists& lists();

// --- The front application -------------------------------------------------------------------------

// The front window as the desktop reports it.
struct FrontProcess {
  std::string name;    // never empty
  std::string bundle;  // the application's class; may be empty
  std::uint32_t pid = 0;
  std::string title;
  std::uint64_t window = 0;
};

// An application: its class, else its name. Without an identifier it is never in front.
struct Handle {
  std::string identifier;
  std::uint64_t window = 0;
  bool operator==(const Handle&) const = default;
};

struct Foreground {
  Handle handle;
  std::string title;
  std::string name;
  std::uint32_t pid = 0;
};

// What the front-tab queries reach: the front window, the tab-script tool and this process's id.
struct Desktop {
  std::function<std::optional<FrontProcess>()> front;
  // The tab-script tool; empty: none (no tab is read or changed).
  std::string script_tool;
  std::uint32_t own_pid = 0;
};

// The front process of the X11 front window: named after its process (name_of its pid), else its
// class's instance name; none without either.
std::optional<FrontProcess> front_process(const platform::FrontWindow& window,
                                          const std::function<std::string(std::uint32_t)>& name_of);

// The program's: the X11 front window, the tool table's script tool, getpid().
Desktop desktop();

inline constexpr std::chrono::seconds kTabScriptLimit{3};

std::optional<Foreground> foreground(const Desktop& desktop);
bool is_foreground(const Desktop& desktop, const Handle& handle);

// Whether an application name (or path) names a web browser.
bool is_browser(std::string_view name);

// The scriptable browser of a handle: its identifier and the word that names its front tab.
std::optional<std::pair<std::string, std::string_view>> bundle(const Handle& handle);

// The three tab scripts.
std::string address_script(std::string_view id, std::string_view tab);
std::string navigate_script(std::string_view id, std::string_view tab, std::string_view url);
std::string close_script(std::string_view id, std::string_view tab);

// The front tab's address, trimmed; none when it cannot be read.
std::optional<std::string> address(const Desktop& desktop, const Handle& handle);
// Sends the front tab to `url` (8 to 600 bytes, "https://", printable ASCII without '"' and '\').
bool navigate(const Desktop& desktop, const Handle& handle, std::string_view url);
bool close_tab(const Desktop& desktop, const Handle& handle);

struct Normalized {
  std::string url;
  std::string host;
  bool operator==(const Normalized&) const = default;
};

inline constexpr std::size_t kMaxAddressBytes = 4096;

// A tab address as a parsed http(s) URL and its host; none for other schemes, blanks inside, single-
// label hosts other than localhost.
std::optional<Normalized> normalize(std::string_view address);

struct ActiveSite {
  Handle handle;
  std::string name;
  std::string url;
  std::string host;
};

// The browser tab in front; none while this program, a non-browser or an unreadable tab is in front.
std::optional<ActiveSite> active_site(const Desktop& desktop);
// The front tab's host while the handle's application is still in front.
std::optional<std::string> current_host(const Desktop& desktop, const Handle& handle);

// --- The blocked page -------------------------------------------------------------------------------

enum class Outcome { Shown, Closed, Untouched };

// Unreserved bytes kept, every other byte "%XX" (upper-case hex).
std::string fragment_encode(std::string_view text);
// The application name the page shows: after the last "/" or "\", printable, at most 80 characters.
std::string display_name(std::string_view name);
// "https://<product site>/blocked/#site=..&by=..&from=desktop[&reason=..][&app=..]".
std::string blocked_page_url(std::string_view host, std::string_view by, std::optional<std::string_view> reason,
                             std::string_view app);

// Redirects the site's tab to the blocked page, else closes it; sets the lists' recheck when either
// worked. Untouched, with no script run, when the site is no longer in front.
Outcome show_blocked(const Desktop& desktop, Lists& lists, const ActiveSite& site, std::string_view by,
                     std::optional<std::string_view> reason);

// show_blocked for the site in front when its host is exactly `host` and blocking is on; never for
// the blocked page's own host.
std::pair<Outcome, std::optional<ActiveSite>> block_host(const Desktop& desktop, Lists& lists, std::string_view host,
                                                          std::string_view by, std::optional<std::string_view> reason);

}  // namespace corvane::browser_watch
