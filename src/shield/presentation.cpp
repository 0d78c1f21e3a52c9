/*
 * Decides whether a sharing or recording program is running by comparing process names with a
 * fixed table. check passes the list from running to detect, which normalises each name with
 * process_key, looks up its label and keeps one reason per label; `sharing` only says whether a
 * reason resulted.
 */
#include "shield/presentation.h"

#include <string_view>

#include "base/text.h"
#include "platform/process_names.h"

namespace corvane::presentation {

namespace {

// Keys are compared whole, so `process` has to be spelled exactly as process_key returns it; a
// capital letter would make the row unreachable.
struct Program {
  std::string_view process;  // lower case, without ".exe"
  std::string_view label;
};

constexpr Program kPrograms[] = {
    {"cpthost", "Zoom screen sharing"},
    {"obs64", "OBS Studio"},
    {"obs32", "OBS Studio"},
    {"obs", "OBS Studio"},
    {"screenclippinghost", "Snipping Tool"},
    {"streamlabs obs", "Streamlabs"},
    {"xsplit.core", "XSplit"},
    {"camtasia", "Camtasia recording"},
    {"camrecorder", "Camtasia recording"},
    {"screencapture", "macOS screenshot or recording"},
    {"simplescreenrecorder", "SimpleScreenRecorder"},
    {"kazam", "Kazam"},
    {"vokoscreen", "vokoscreen"},
    {"peek", "Peek"},
    {"zoomsharehelper", "Zoom screen sharing"},
    {"sharex", "ShareX"},
    {"bandicam", "Bandicam"},
    {"loom", "Loom recording"},
};

constexpr std::size_t kShownCap = 60;

// The returned view points at a literal in the table, so it outlives the temporary key. Empty
// means that no row matched.
std::string_view label_of(std::string_view name) {
  const std::string key = process_key(name);
  for (const Program& p : kPrograms) {
    if (p.process == key) return p.label;
  }
  return {};
}

}  // namespace

// Lower-casing comes first so that the suffix test also catches ".EXE": OBS64.EXE becomes
// obs64.exe, then obs64.
std::string process_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (key.ends_with(".exe")) key.resize(key.size() - 4);
  return key;
}

json::Ordered Presentation::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["sharing"] = sharing;
  out["reasons"] = reasons;
  return out;
}

std::vector<std::string> running(const std::filesystem::path& proc) {
  std::vector<std::string> names;
  for (const std::string& raw : platform::running_process_names(proc)) names.push_back(text::base_name(text::trim(raw)));
  return names;
}

Presentation detect(const std::vector<std::string>& names) {
  Presentation out;
  for (const std::string& name : names) {
    const std::string_view label = label_of(name);
    if (label.empty()) continue;
    bool known = false;
    // A label counts as reported when an earlier reason begins with it, so no label in the table
    // may be the beginning of another.
    for (const std::string& reason : out.reasons) known = known || std::string_view(reason).starts_with(label);
    if (known) continue;
    const std::string shown(text::first_chars(text::base_name(text::trim(name)), kShownCap));
    out.reasons.push_back(shown.empty() ? std::string(label) : std::string(label) + " (" + shown + ")");
  }
  out.sharing = !out.reasons.empty();
  return out;
}

Presentation check() { return detect(running()); }

}  // namespace corvane::presentation
