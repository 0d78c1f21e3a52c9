/*
 * Describes the desktop's monitors to the peer and reads its session requests back from JSON. A
 * screen's place in the list is its index, and a requested index is later resolved against such a
 * list to the rectangle to share. Both request readers go through the same member lookup and check
 * every type before extracting anything, so a request is accepted whole or not at all.
 */
#include "remote/screens.h"

#include <algorithm>
#include <array>
#include <limits>

namespace corvane::remote {

namespace {

// The members of a record given as an object (by key) or as an array of exactly as many values (in
// order); none for anything else or a missing key.
template <std::size_t N>
std::optional<std::array<const json::Value*, N>> members(const json::Value& value, const char* const (&keys)[N]) {
  // The pointers refer into the given value, so it must outlive their use. An object may carry
  // extra keys, which are ignored, but an array must have exactly N entries.
  std::array<const json::Value*, N> out{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(keys[i]);
      if (it == value.end()) return std::nullopt;
      out[i] = &*it;
    }
  } else if (value.is_array() && value.size() == N) {
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
  } else {
    return std::nullopt;
  }
  return out;
}

// One entry that is not a string rejects the whole list; an empty array is a valid empty list.
std::optional<std::vector<std::string>> texts(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json::Value& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::int32_t to_i32(int v) { return static_cast<std::int32_t>(v); }
// A negative size becomes 0, since a plain cast would turn -1 into 4294967295.
std::uint32_t to_u32(int v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

}  // namespace

json::Ordered RemoteScreen::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["index"] = index;
  o["name"] = name;
  o["x"] = x;
  o["y"] = y;
  o["width"] = width;
  o["height"] = height;
  o["scale"] = scale;
  o["primary"] = primary;
  return o;
}

std::vector<RemoteScreen> screens(const std::vector<shell::Monitor>& monitors,
                                  const std::optional<shell::Screen>& primary) {
  std::vector<RemoteScreen> out;
  out.reserve(monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const shell::Monitor& m = monitors[i];
    RemoteScreen s;
    s.index = i;
    // Indexes count from 0 but fallback names from 1, so an unnamed monitor at index 0 is "Screen
    // 1".
    s.name = m.name.empty() ? "Screen " + std::to_string(i + 1) : m.name;
    s.x = to_i32(m.x);
    s.y = to_i32(m.y);
    s.width = to_u32(m.width);
    s.height = to_u32(m.height);
    s.scale = m.scale;
    // The primary is recognised by its exact position and size, compared before conversion.
    // Without a known primary no screen is marked, and monitors with identical geometry can both
    // be.
    s.primary = primary && primary->x == m.x && primary->y == m.y && primary->width == m.width &&
                primary->height == m.height;
    out.push_back(std::move(s));
  }
  return out;
}

json::Ordered to_json(const std::vector<RemoteScreen>& screens) {
  json::Ordered out = json::Ordered::array();
  for (const RemoteScreen& s : screens) out.push_back(s.to_json());
  return out;
}

// An index past the end, as after a monitor is unplugged, falls back to the first screen marked
// primary, then to the first in the list. With two screens, index 5 takes this path; an empty list
// gives the all-zero rectangle.
RemoteRect remote_rect(const std::vector<RemoteScreen>& screens, std::uint64_t index) {
  if (index < screens.size()) return screens[index].rect();
  auto primary = std::find_if(screens.begin(), screens.end(), [](const RemoteScreen& s) { return s.primary; });
  if (primary != screens.end()) return primary->rect();
  if (!screens.empty()) return screens.front().rect();
  return RemoteRect{};
}

json::Ordered Readiness::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["input"] = input;
  o["reason"] = input ? json::Ordered(nullptr) : json::Ordered("accessibility");
  o["screenRecording"] = screen_recording;
  return o;
}

std::optional<RemoteBegin> read_begin(const json::Value& value) {
  static constexpr const char* kKeys[] = {"sessionId", "people", "control", "screen", "organization", "external"};
  const auto m = members(value, kKeys);
  if (!m) return std::nullopt;
  // The names are bound by position, so their order must match kKeys, which is also the order
  // expected of an array.
  const auto& [id, people, control, screen, organization, external] = *m;
  auto names = texts(*people);
  auto index = json::as_u64(*screen);
  // These checks must precede the get calls below, which throw on a value of another type.
  if (!id->is_string() || !names || !control->is_boolean() || !index || !organization->is_string() ||
      !external->is_boolean()) {
    return std::nullopt;
  }
  return RemoteBegin{id->get<std::string>(), std::move(*names), control->get<bool>(), *index,
                     organization->get<std::string>(), external->get<bool>()};
}

// Works as read_begin does, with four members: [["A"], true, false, 1] gives one person, control
// on, not paused, screen 1.
std::optional<RemoteUpdate> read_update(const json::Value& value) {
  static constexpr const char* kKeys[] = {"people", "control", "paused", "screen"};
  const auto m = members(value, kKeys);
  if (!m) return std::nullopt;
  const auto& [people, control, paused, screen] = *m;
  auto names = texts(*people);
  auto index = json::as_u64(*screen);
  if (!names || !control->is_boolean() || !paused->is_boolean() || !index) return std::nullopt;
  return RemoteUpdate{std::move(*names), control->get<bool>(), paused->get<bool>(), *index};
}

}  // namespace corvane::remote
