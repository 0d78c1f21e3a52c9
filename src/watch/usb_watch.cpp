#include "watch/usb_watch.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/text.h"

namespace corvane::usb_watch {

namespace {

// The names of the first three findings, joined with ", ".
std::string first_names(const usb::UsbReport& r) {
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, r.findings.size()); ++i) {
    if (i > 0) out += ", ";
    out += r.findings[i].name;
  }
  return out;
}

}  // namespace

void report(const usb::UsbReport& r, const Reports& reports) {
  const std::string& name = r.label.empty() ? r.drive : r.label;
  if (r.findings.empty()) {
    const std::string files = std::to_string(r.filesChecked) + (r.filesChecked == 1 ? " file" : " files");
    reports.toast({{"level", "info"},
                   {"title", text::visible_direction_marks("USB drive " + name + " looks clean")},
                   {"detail", text::visible_direction_marks(
                                  "Checked " + files + " on " + name +
                                  ": no autorun files, disguised programs or USB-worm shortcuts. Still only open "
                                  "files you expect.")},
                   {"site", ""}});
    return;
  }
  const usb::UsbFinding& first = r.findings.front();
  const std::string names = first_names(r);
  reports.event({{"finding",
                  {{"category", "network"},
                   {"digest", ""},
                   {"kind", "usb_risky_files"},
                   {"label", "Risky files on USB drive " + name},
                   {"preview", names},
                   {"severity", "high"}}},
                 {"network", {{"detail", first.name + " " + first.why}}},
                 {"usb", r.to_json()}});
  const std::size_t n = r.findings.size();
  std::string title = "USB drive " + name + ": " + std::to_string(n) + " risky file" + (n == 1 ? "" : "s");
  std::string detail = first.name + ": " + first.why + " Don't open " + (n == 1 ? "it" : "these files (" + names + ")") +
                       ". If you don't know where this drive came from, unplug it and have it checked.";
  // The names are the drive's, chosen by whoever wrote it: the alert shows their direction marks
  // instead of obeying them. The event keeps them as they are for the page to show as text.
  reports.alert(text::visible_direction_marks(title), text::visible_direction_marks(detail));
}

State start(const Loop& loop) {
  State state;
  for (const usb::Volume& v : loop.drives()) state.known.insert(v.path);
  return state;
}

void pass(State& state, const Loop& loop) {
  const std::vector<usb::Volume> listing = loop.drives();
  std::vector<usb::Volume> added;
  std::set<std::filesystem::path> known;
  for (const usb::Volume& v : listing) {
    if (!state.known.contains(v.path)) added.push_back(v);
    known.insert(v.path);
  }
  state.known = std::move(known);
  if (added.empty() || !loop.protection_on()) return;
  for (const usb::Volume& v : added) {
    loop.sleep(kSettle);
    report(loop.check(v.path, v.name), loop.reports);
  }
}

void run(const Loop& loop) {
  State state;
  try {
    state = start(loop);
  } catch (const std::exception&) {
    // No first listing: every volume found later is new.
  }
  for (;;) {
    loop.sleep(kInterval);
    try {
      pass(state, loop);
    } catch (const std::exception&) {
      // The watcher never stops: the next pass lists again.
    }
  }
}

}  // namespace corvane::usb_watch
