/*
 * Asks nmcli for its list of wireless networks and turns the active row into a WifiStatus that
 * says whether the connection is insecure and why. check runs the tool, parse_nmcli finds the row
 * and fields undoes its escaping, and verdict judges the security text. A failed run and a list
 * without an active row both give a default WifiStatus.
 */
#include "watch/wifi.h"

#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace corvane::wifi {

namespace {

// The fields of one escaped line; none when a "\" ends it.
std::optional<std::vector<std::string>> fields(std::string_view line) {
  // Starts with one empty field, so the count is the number of unescaped colons plus one:
  // "yes:Cafe\: Bar:WPA2" gives "yes", "Cafe: Bar" and "WPA2".
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      if (++i == line.size()) return std::nullopt;
      out.back() += line[i];
    } else if (line[i] == ':') {
      out.emplace_back();
    } else {
      out.back() += line[i];
    }
  }
  return out;
}

}  // namespace

// The members in declaration order: kept so by an ordered object, sorted by a value tree.
template <class Json>
Json members(const WifiStatus& s) {
  Json out = Json::object();
  out["connected"] = s.connected;
  out["ssid"] = s.ssid ? Json(*s.ssid) : Json(nullptr);
  out["security"] = s.security;
  out["insecure"] = s.insecure;
  out["reason"] = s.reason ? Json(*s.reason) : Json(nullptr);
  return out;
}

json::Ordered WifiStatus::to_json() const { return members<json::Ordered>(*this); }
json::Value WifiStatus::to_value() const { return members<json::Value>(*this); }

WifiStatus verdict(std::optional<std::string> ssid, std::string_view security) {
  const std::string_view trimmed = text::trim(security);
  const std::string key = text::ascii_lower(trimmed);
  // An empty text means an open network, as in the row "yes:Cafe:", whose third field is empty.
  // Open is tested before WEP when the reason is chosen.
  const bool open = key.empty() || key == "open" || key == "none" || key == "--" ||
                    key.find("security_mode_none") != std::string::npos;
  const bool wep = key.find("wep") != std::string::npos;
  WifiStatus out;
  out.connected = true;
  out.ssid = std::move(ssid);
  out.security = trimmed.empty() ? std::string("Open") : std::string(trimmed);
  out.insecure = open || wep;
  if (open) {
    out.reason = std::string(kOpenReason);
  } else if (wep) {
    out.reason = std::string(kWepReason);
  }
  return out;
}

WifiStatus parse_nmcli(std::string_view listing) {
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto f = fields(line);
    if (!f || f->size() != 3 || (*f)[0] != "yes") continue;
    std::optional<std::string> ssid;
    // An empty network name is passed on as none, so it becomes null in JSON.
    if (!(*f)[1].empty()) ssid = (*f)[1];
    return verdict(std::move(ssid), (*f)[2]);
  }
  return {};
}

WifiStatus check() { return check(platform::tools().nmcli); }

// The field order must match the indexes used in parse_nmcli, and "-e yes" is what makes a colon
// inside a network name distinguishable from a separator.
WifiStatus check(const std::string& tool) {
  const std::optional<std::string> listing =
      platform::run_with_input(tool,
                           {"-t", "-e", "yes", "-f", "ACTIVE,SSID,SECURITY", "device", "wifi", "list", "--rescan", "no"},
                           std::nullopt, kToolLimit);
  return listing ? parse_nmcli(*listing) : WifiStatus{};
}

}  // namespace corvane::wifi
