/*
 * Builds the JSON state the bar page shows and computes the bar's corner from the shared screen,
 * with no state kept between calls.
 */
#include "remote/bar.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace corvane::remote {

json::Value bar_payload(const std::vector<std::string>& people, bool control, bool pause,
                        const std::string& organization, std::optional<bool> external) {
  json::Value names = json::Value::array();
  for (std::size_t i = 0; i < people.size() && i < kBarPeople; ++i) {
    names.push_back(text::printable(people[i], kBarNameCap));
  }
  json::Value payload = {
      {"control", control},
      {"organization", text::printable(organization, kBarNameCap)},
      {"pause", pause},
      {"people", std::move(names)},
  };
  if (external) payload["external"] = *external;
  return payload;
}

BarPlace bar_place(const RemoteRect& screen) {
  const double s = screen.scale > 0 ? screen.scale : 1.0;
  // The screen is converted from pixels to points before the bar's width, already in points, is
  // subtracted: 2880 pixels at x 0 and scale 2 give (1440 - 560) * 0.5 = 440.
  const double left = screen.x / s + (screen.width / s - kBarWidth) * 0.5;
  const double top = screen.y / s + kBarTop;
  return {static_cast<int>(std::lround(std::max(0.0, left))), static_cast<int>(std::lround(std::max(0.0, top)))};
}

}  // namespace corvane::remote
