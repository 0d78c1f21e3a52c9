/*
 * Decides whether a web host is blocked and acts on the browser tab in front. Lists keeps the
 * blocks, an optional allow-only set and recent threats, each under its own mutex, behind one
 * atomic switch that makes lookups find nothing when off. The desktop functions take the front
 * window, recognise a browser by its name, read the tab's address with a script tool and reduce it
 * to a host. block_host joins the two: it finds the active site, and show_blocked confirms the tab
 * still shows it before sending it to the blocked page or, failing that, closing it.
 */
#include "browser/browser_watch.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/url.h"
#include "host/origins.h"
#include "platform/process.h"
#include "platform/process_names.h"
#include "platform/tools.h"
#include "platform/x11_front.h"

namespace corvane::browser_watch {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Steps shared by both cleaners: trimmed, trailing dots dropped, ASCII lower case.
std::optional<std::string> clean_common(std::string_view host) {
  std::string_view t = text::trim(host);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  // Input made only of white space and dots leaves nothing to compare.
  if (t.empty()) return std::nullopt;
  return text::ascii_lower(t);
}

// Trailing dots dropped and ASCII lower case: how a looked-up host is compared.
std::string lookup_form(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::ascii_lower(host);
}

}  // namespace

// Takes entries as objects with "host" and "by" or as two-element arrays, even mixed in one list.
// One malformed entry rejects the whole value, so a caller never works with part of a list. The
// hosts are not checked here; set_blocks cleans them.
std::optional<std::vector<SiteBlock>> read_site_blocks(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SiteBlock> out;
  out.reserve(value.size());
  for (const nlohmann::json& entry : value) {
    const nlohmann::json* host = nullptr;
    const nlohmann::json* by = nullptr;
    if (entry.is_object()) {
      const auto h = entry.find("host");
      const auto b = entry.find("by");
      if (h == entry.end() || b == entry.end()) return std::nullopt;
      host = &*h;
      by = &*b;
    } else if (entry.is_array() && entry.size() == 2) {
      host = &entry[0];
      by = &entry[1];
    } else {
      return std::nullopt;
    }
    if (!host->is_string() || !by->is_string()) return std::nullopt;
    out.push_back({host->get<std::string>(), by->get<std::string>()});
  }
  return out;
}

std::optional<std::string> clean_block_host(std::string_view host) {
  std::optional<std::string> h = clean_common(host);
  if (!h) return std::nullopt;
  if (h->size() >= 4 && h->starts_with("www.")) h->erase(0, 4);
  if (h->size() > kMaxHostBytes || h->find('.') == std::string::npos) return std::nullopt;
  for (char c : *h) {
    if (!is_lower_alnum(c) && c != '-' && c != '.') return std::nullopt;
  }
  return h;
}

std::optional<std::string> clean_threat_host(std::string_view host) {
  std::optional<std::string> h = clean_common(host);
  if (!h || h->size() > kMaxHostBytes) return std::nullopt;
  for (char c : *h) {
    if (!is_lower_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']') return std::nullopt;
  }
  return h;
}

// "a.b.com" gives "a.b.com", "b.com" and "com". Comparing these with a listed host makes an entry
// cover its subdomains by whole labels: "b.com" matches "a.b.com" but not "notb.com".
std::vector<std::string> suffixes(std::string_view host) {
  std::vector<std::string> out{std::string(host)};
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '.') out.emplace_back(host.substr(i + 1));
  }
  return out;
}

// True for the product's site and its subdomains. The lookups exempt them, since otherwise the
// blocked page could itself be blocked and the tab sent there again.
bool is_blocked_page_host(std::string_view host) {
  const std::string h = lookup_form(host);
  for (const std::string& s : suffixes(h)) {
    if (s == origins::kProductSiteHost) return true;
  }
  return false;
}

// Replaces the block list and returns how many entries were stored, which is 0 when `active` is
// false. Refused hosts do not use up the kMaxBlocks limit, but duplicates do. Turning off also
// empties the threats and lifts the allow-only restriction.
std::size_t Lists::set_blocks(const std::vector<SiteBlock>& blocks, bool active) {
  // Switched before the lists are touched, so turning off silences lookups at once.
  active_.exchange(active);
  std::vector<SiteBlock> organization;
  std::vector<SiteBlock> you;
  for (const SiteBlock& b : blocks) {
    if (organization.size() + you.size() >= kMaxBlocks) break;
    std::optional<std::string> host = clean_block_host(b.host);
    if (!host) continue;
    if (b.by == kByOrganization) {
      // Any other value of `by`, known or not, falls to the branch below and is stored as kByYou.
      organization.push_back({std::move(*host), std::string(kByOrganization)});
    } else {
      you.push_back({std::move(*host), std::string(kByYou)});
    }
  }
  std::vector<SiteBlock> stored;
  if (active) {
    // Organization entries come first because blocked_by answers with the first match; a host
    // listed by both is then reported as the organization's.
    stored = std::move(organization);
    stored.insert(stored.end(), std::make_move_iterator(you.begin()), std::make_move_iterator(you.end()));
  } else {
    {
      // Released before set_allow_only takes its own mutex, so no two of the list locks are held
      // together.
      std::lock_guard lock(threats_mutex_);
      threats_.clear();
    }
    set_allow_only(std::nullopt);
  }
  const std::size_t count = stored.size();
  // The new list is already complete here; lookups wait only for the move.
  std::lock_guard lock(blocks_mutex_);
  blocks_ = std::move(stored);
  return count;
}

std::size_t Lists::set_allow_only(const std::optional<std::vector<std::string>>& hosts) {
  std::optional<std::set<std::string, std::less<>>> set;
  std::size_t accepted = 0;
  if (hosts) {
    set.emplace();
    for (const std::string& h : *hosts) {
      if (accepted >= kMaxAllowOnly) break;
      if (std::optional<std::string> clean = clean_block_host(h)) {
        set->insert(std::move(*clean));
        ++accepted;
      }
    }
  }
  const std::size_t size = set ? set->size() : 0;
  std::lock_guard lock(allow_mutex_);
  allow_only_ = std::move(set);
  return size;
}

// Answers who blocks `host`, or none. The block list is consulted before the allow-only set, so a
// host on both is blocked.
std::optional<std::string> Lists::blocked_by(std::string_view host) const {
  if (!active_.load()) return std::nullopt;
  const std::string h = lookup_form(host);
  const std::vector<std::string> all = suffixes(h);
  if (is_blocked_page_host(h)) return std::nullopt;
  {
    std::lock_guard lock(blocks_mutex_);
    for (const SiteBlock& b : blocks_) {
      if (std::find(all.begin(), all.end(), b.host) != all.end()) return b.by;
    }
  }
  std::lock_guard lock(allow_mutex_);
  if (!allow_only_) return std::nullopt;
  for (const std::string& s : all) {
    // One matching suffix is enough: "dev.localhost" passes because "localhost" is among its
    // suffixes.
    if (s == "localhost" || s == "127.0.0.1" || allow_only_->contains(s)) return std::nullopt;
  }
  return std::string(kByOrganization);
}

void Lists::remember_threat(std::string_view host) {
  std::optional<std::string> h = clean_threat_host(host);
  if (!h) return;
  const Clock::time_point now = now_();
  std::lock_guard lock(threats_mutex_);
  // Removes expired entries and an earlier report of the same host. Each host therefore appears
  // once, a new report restarts its life, and new entries go to the end.
  std::erase_if(threats_, [&](const auto& entry) {
    return entry.first == *h || std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kThreatLife;
  });
  threats_.emplace_back(std::move(*h), now);
  // The front holds the oldest reports, so those are dropped when the list grows past kMaxThreats.
  if (threats_.size() > kMaxThreats) threats_.erase(threats_.begin(), threats_.end() - kMaxThreats);
}

// Matches the exact host, without suffixes: a report on "a.b.com" says nothing about "b.com". Age
// is checked here as well because expired entries stay in the list until the next report clears
// them out.
bool Lists::known_threat(std::string_view host) const {
  if (!active_.load()) return false;
  const std::optional<std::string> h = clean_threat_host(host);
  if (!h || is_blocked_page_host(*h)) return false;
  const Clock::time_point now = now_();
  std::lock_guard lock(threats_mutex_);
  return std::any_of(threats_.begin(), threats_.end(), [&](const auto& entry) {
    return entry.first == *h && std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) < kThreatLife;
  });
}

Lists& lists() {
  // Constructed on the first call; the language makes that initialisation happen once even when
  // threads race to it.
  static Lists instance;
  return instance;
}

// --- The front application -------------------------------------------------------------------------

std::optional<FrontProcess> front_process(const platform::FrontWindow& window,
                                          const std::function<std::string(std::uint32_t)>& name_of) {
  // The process name is preferred; the window's instance name stands in when there is no pid or
  // the lookup gives nothing.
  std::string name = window.pid != 0 ? name_of(window.pid) : std::string();
  if (name.empty()) name = window.instance;
  if (name.empty()) return std::nullopt;
  return FrontProcess{std::move(name), window.klass, window.pid, window.title, window.window};
}

Desktop desktop() {
  Desktop d;
  // A function rather than a stored window, so each call asks again and later steps notice that
  // the user has switched away.
  d.front = []() -> std::optional<FrontProcess> {
    const std::optional<platform::FrontWindow> w = platform::x11_front_window();
    if (!w) return std::nullopt;
    return front_process(*w, [](std::uint32_t pid) { return platform::process_name(pid); });
  };
  d.script_tool = platform::tools().osascript;
  d.own_pid = static_cast<std::uint32_t>(getpid());
  return d;
}

std::optional<Foreground> foreground(const Desktop& desktop) {
  if (!desktop.front) return std::nullopt;
  std::optional<FrontProcess> p = desktop.front();
  if (!p || p->name.empty()) return std::nullopt;
  // The identifier is the window class when there is one, else the process name. bundle() compares
  // it with window classes.
  Handle handle{p->bundle.empty() ? p->name : p->bundle, p->window};
  return Foreground{std::move(handle), std::move(p->title), std::move(p->name), p->pid};
}

bool is_foreground(const Desktop& desktop, const Handle& handle) {
  if (handle.identifier.empty() || !desktop.front) return false;
  const std::optional<FrontProcess> p = desktop.front();
  // Either may match, since foreground() can have filled the identifier from either. The window is
  // not compared, so another window of the same program counts too; show_blocked therefore
  // compares the host as well.
  return p && !p->name.empty() && (p->bundle == handle.identifier || p->name == handle.identifier);
}

// Works on the bare program name: "C:\Apps\Chrome.EXE" is lowered, cut after the last separator
// and stripped of its ending to give "chrome".
bool is_browser(std::string_view name) {
  std::string n = text::ascii_lower(text::trim(name));
  if (const std::size_t cut = n.find_last_of("/\\"); cut != std::string::npos) n.erase(0, cut + 1);
  while (n.ends_with(".exe")) n.resize(n.size() - 4);
  while (n.ends_with(".app")) n.resize(n.size() - 4);
  // Compared whole, because as a prefix "arc" would also take in "archiver".
  static constexpr std::array<std::string_view, 14> kExact = {
      "arc",     "zen",      "orion",    "chrome",   "msedge",     "safari",     "floorp",
      "browser", "thorium",  "chromium", "iexplore", "sidekick",   "duckduckgo", "chromium-browser"};
  // Prefixes let variants such as "firefox-esr" through. The space ending "chromium " keeps it
  // from matching longer words.
  static constexpr std::array<std::string_view, 13> kPrefix = {
      "google chrome", "microsoft edge", "firefox",         "brave",        "opera",
      "vivaldi",       "yandex",         "waterfox",        "librewolf",    "tor browser",
      "mullvad browser", "safari technology preview", "chromium "};
  if (std::find(kExact.begin(), kExact.end(), n) != kExact.end()) return true;
  return std::any_of(kPrefix.begin(), kPrefix.end(), [&](std::string_view p) { return n.starts_with(p); });
}

std::optional<std::pair<std::string, std::string_view>> bundle(const Handle& handle) {
  // Window classes of the browsers whose front tab the script tool can reach.
  static constexpr std::array<std::string_view, 11> kScriptable = {
      "Chromium",          "Google-chrome",    "Google-chrome-beta", "Google-chrome-unstable",
      "Microsoft-edge",    "Microsoft-edge-beta", "Microsoft-edge-dev", "Brave-browser",
      "Brave-browser-beta", "Vivaldi-stable",  "Opera"};
  if (handle.identifier.empty()) return std::nullopt;
  // The identifier is later put into script text without escaping, so only these fixed strings,
  // matched with their exact case, may pass.
  if (std::find(kScriptable.begin(), kScriptable.end(), handle.identifier) == kScriptable.end()) return std::nullopt;
  return std::pair<std::string, std::string_view>{handle.identifier, "active tab"};
}

// For "Opera" and "active tab" the result is: tell application id "Opera" to get URL of active tab
// of front window.
std::string address_script(std::string_view id, std::string_view tab) {
  return "tell application id \"" + std::string(id) + "\" to get URL of " + std::string(tab) + " of front window";
}

// `url` is placed between quotes as it is, so it must hold no quote or backslash; navigate()
// checks this beforehand.
std::string navigate_script(std::string_view id, std::string_view tab, std::string_view url) {
  return "tell application id \"" + std::string(id) + "\" to set URL of " + std::string(tab) + " of front window to \"" +
         std::string(url) + "\"";
}

std::string close_script(std::string_view id, std::string_view tab) {
  return "tell application id \"" + std::string(id) + "\" to close " + std::string(tab) + " of front window";
}

namespace {

std::optional<std::string> run_script(const Desktop& desktop, const std::string& script) {
  if (desktop.script_tool.empty()) return std::nullopt;
  // The argument "-" makes the tool read the script from its standard input.
  return platform::run_with_input(desktop.script_tool, {"-"}, script, kTabScriptLimit);
}

}  // namespace

std::optional<std::string> address(const Desktop& desktop, const Handle& handle) {
  const auto b = bundle(handle);
  if (!b) return std::nullopt;
  std::optional<std::string> out = run_script(desktop, address_script(b->first, b->second));
  if (!out) return std::nullopt;
  // The tool ends its result with a line break, which is not part of the address.
  return std::string(text::trim(*out));
}

bool navigate(const Desktop& desktop, const Handle& handle, std::string_view url) {
  // A longer address is refused before any script runs, and show_blocked then goes on to closing
  // the tab.
  if (url.size() < 8 || url.size() > 600 || !url.starts_with("https://")) return false;
  for (char c : url) {
    // Only visible ASCII passes. A quote or backslash could end or alter the string literal in the
    // script.
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  const auto b = bundle(handle);
  return b && run_script(desktop, navigate_script(b->first, b->second, url)).has_value();
}

bool close_tab(const Desktop& desktop, const Handle& handle) {
  const auto b = bundle(handle);
  return b && run_script(desktop, close_script(b->first, b->second)).has_value();
}

std::optional<Normalized> normalize(std::string_view address) {
  const std::string_view t = text::trim(address);
  if (t.empty() || t.size() > kMaxAddressBytes) return std::nullopt;
  bool blank = false;
  text::for_each_char(t, [&](char32_t c, std::string_view) {
    // Holds the verdict on the last character seen, so the walk has to stop at the first white
    // space or a later character would overwrite it.
    blank = text::is_white_space(c);
    return !blank;
  });
  if (blank) return std::nullopt;
  const std::string lower = text::ascii_lower(t);
  std::string input;
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    input = std::string(t);
  } else {
    static constexpr std::array<std::string_view, 6> kRefused = {"about:", "chrome:",      "edge:",
                                                                 "data:",  "javascript:", "file:"};
    if (lower.find("://") != std::string::npos) return std::nullopt;
    for (std::string_view p : kRefused) {
      if (lower.starts_with(p)) return std::nullopt;
    }
    input = "https://" + std::string(t);
  }
  const std::optional<url::Url> parsed = url::parse(input);
  if (!parsed || !parsed->host_record()) return std::nullopt;
  std::string host = lookup_form(parsed->host_record()->serialize());
  if (host.empty()) return std::nullopt;
  // A single word such as "weather" is not taken for a site; "localhost" and bracketed IPv6
  // addresses are the exceptions.
  if (host.find('.') == std::string::npos && host != "localhost" && !host.starts_with('[')) return std::nullopt;
  return Normalized{parsed->href(), std::move(host)};
}

std::optional<ActiveSite> active_site(const Desktop& desktop) {
  std::optional<Foreground> f = foreground(desktop);
  // These checks come before address(), which has to run the script tool, so other programs and
  // this process's own windows never cause a script run.
  if (!f || f->pid == desktop.own_pid || !is_browser(f->name)) return std::nullopt;
  const std::optional<std::string> a = address(desktop, f->handle);
  if (!a) return std::nullopt;
  std::optional<Normalized> n = normalize(*a);
  if (!n) return std::nullopt;
  return ActiveSite{std::move(f->handle), std::move(f->name), std::move(n->url), std::move(n->host)};
}

// Confirms that the handle's program is still in front before reading its tab, and reads the
// address anew instead of relying on an earlier answer.
std::optional<std::string> current_host(const Desktop& desktop, const Handle& handle) {
  if (!is_foreground(desktop, handle)) return std::nullopt;
  const std::optional<std::string> a = address(desktop, handle);
  if (!a) return std::nullopt;
  std::optional<Normalized> n = normalize(*a);
  if (!n) return std::nullopt;
  return std::move(n->host);
}

// --- The blocked page -------------------------------------------------------------------------------

std::string fragment_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Works byte by byte, so a two-byte UTF-8 letter becomes two escapes: "é" gives "%C3%A9".
    // Encoding "&", "=" and "#" keeps a value from adding fields to the fragment.
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string display_name(std::string_view name) {
  if (const std::size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return text::printable(name, text::kNameCap);
}

// Builds the blocked page's address with its details after "#", the part a browser does not send
// to the server. `reason` and `app` are left out when nothing remains of them after trimming and
// filtering.
std::string blocked_page_url(std::string_view host, std::string_view by, std::optional<std::string_view> reason,
                             std::string_view app) {
  // Reduced to one of three fixed words, with kByCorvane for any unknown value, so it needs no
  // encoding.
  const std::string_view word = by == kByYou ? kByYou : by == kByOrganization ? kByOrganization : kByCorvane;
  std::string out = "https://" + std::string(origins::kProductSiteHost) + "/blocked/#site=" + fragment_encode(host) +
                    "&by=" + std::string(word) + "&from=desktop";
  if (reason) {
    const std::string_view r = text::trim(*reason);
    if (!r.empty()) out += "&reason=" + fragment_encode(text::printable(r, 200));
  }
  std::string kept;
  for (char c : app) {
    if (kept.size() >= 40) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-') {
      kept += c;
    }
  }
  // Trimmed after the filter, which can leave spaces at the edges: "Firefox (é)" is reduced to
  // "Firefox ".
  const std::string_view a = text::trim(kept);
  if (!a.empty()) out += "&app=" + fragment_encode(a);
  return out;
}

Outcome show_blocked(const Desktop& desktop, Lists& lists, const ActiveSite& site, std::string_view by,
                     std::optional<std::string_view> reason) {
  // The user may have changed tab or window since `site` was read. Without this second look, a
  // page that is not blocked could be replaced or closed.
  const std::optional<std::string> host = current_host(desktop, site.handle);
  if (!host || *host != site.host) return Outcome::Untouched;
  const std::string url = blocked_page_url(site.host, by, reason, display_name(site.name));
  // Navigation comes first because it tells the user why the page is gone; closing is the
  // fallback. The recheck is set only when one of them succeeded.
  if (navigate(desktop, site.handle, url)) {
    lists.set_recheck();
    return Outcome::Shown;
  }
  if (close_tab(desktop, site.handle)) {
    lists.set_recheck();
    return Outcome::Closed;
  }
  return Outcome::Untouched;
}

// `host` is compared byte for byte with the normalised host, so it must be in lower case without
// trailing dots. The site is returned once it matched, even if show_blocked then left the tab
// untouched; it is none when the call stopped earlier.
std::pair<Outcome, std::optional<ActiveSite>> block_host(const Desktop& desktop, Lists& lists, std::string_view host,
                                                          std::string_view by, std::optional<std::string_view> reason) {
  if (!lists.active() || is_blocked_page_host(host)) return {Outcome::Untouched, std::nullopt};
  std::optional<ActiveSite> site = active_site(desktop);
  if (!site || site->host != host) return {Outcome::Untouched, std::nullopt};
  const Outcome outcome = show_blocked(desktop, lists, *site, by, reason);
  return {outcome, std::move(site)};
}

}  // namespace corvane::browser_watch
