// The screens a session can share, the readiness of this desktop for remote input, and the records
// the vault page begins and changes a session with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/input.h"
#include "shell/shell.h"

namespace corvane::remote {

// One screen: its place in the list, its name ("Screen " and its place counted from 1 when the system
// gives none), its rectangle in physical pixels and scale, and whether it is the primary screen.
struct RemoteScreen {
  std::uint64_t index = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  bool primary = false;
  // {"index","name","x","y","width","height","scale","primary"}, scale with a fraction (2.0).
  json::Ordered to_json() const;
  RemoteRect rect() const { return {scale, x, y, width, height}; }
};

// The shell's monitors as screens; `primary` (none when unknown) marks the one of the same position
// and size.
std::vector<RemoteScreen> screens(const std::vector<shell::Monitor>& monitors,
                                  const std::optional<shell::Screen>& primary);
json::Ordered to_json(const std::vector<RemoteScreen>& screens);

// The session's screen for an index: that entry; past the end the first primary one, else the first;
// all zeros for an empty list.
RemoteRect remote_rect(const std::vector<RemoteScreen>& screens, std::uint64_t index);

// Whether remote input can work here: `input` is whether synthetic events are delivered (the display
// has XTEST); screens can always be captured on X.
struct Readiness {
  bool input = false;
  bool screen_recording = true;
  // {"input", "reason": "accessibility" when input is false else null, "screenRecording"}
  json::Ordered to_json() const;
};

// The argument `session` of remote_begin: an object with these six keys or an array of six values in
// this order. Other keys are ignored; a missing key or a wrong type does not read.
struct RemoteBegin {
  std::string session_id;
  std::vector<std::string> people;
  bool control = false;
  std::uint64_t screen = 0;
  std::string organization;
  bool external = false;
};
std::optional<RemoteBegin> read_begin(const json::Value& value);

// The argument `session` of remote_update: people, control, paused, screen (object or array of four).
struct RemoteUpdate {
  std::vector<std::string> people;
  bool control = false;
  bool paused = false;
  std::uint64_t screen = 0;
};
std::optional<RemoteUpdate> read_update(const json::Value& value);

}  // namespace corvane::remote
