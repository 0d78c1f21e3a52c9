// The remote bar's state and place: what the bar page shows of a session, and where the bar sits on
// the session's screen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/input.h"

namespace corvane::remote {

inline constexpr int kBarWidth = 560;
inline constexpr int kBarHeight = 56;
inline constexpr int kBarTop = 8;
inline constexpr std::size_t kBarPeople = 25;
inline constexpr std::size_t kBarNameCap = 80;

// The bar's payload, a value tree (keys sorted): `control`, `organization` (printable, at most 80
// characters), `pause`, `people` (the first 25 names, each printable and at most 80 characters; an
// empty name stays), and `external` when given (only a beginning session passes it).
json::Value bar_payload(const std::vector<std::string>& people, bool control, bool pause,
                        const std::string& organization, std::optional<bool> external = std::nullopt);

// The bar's top-left corner in logical points: centred on the screen, 8 points below its top edge,
// never negative. A scale of 0 or less counts as 1.
struct BarPlace {
  int x = 0;
  int y = 0;
  bool operator==(const BarPlace&) const = default;
};
BarPlace bar_place(const RemoteRect& screen);

}  // namespace corvane::remote
