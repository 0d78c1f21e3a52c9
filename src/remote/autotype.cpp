/*
 * Types a prepared sequence of steps into a window that was chosen earlier. AutoType::capture
 * stores the foreground window, with its site for a browser, under a random token, and take
 * exchanges that token for the Target. read_steps turns JSON into steps; perform validates them,
 * brings the window forward and rechecks window and site while it types. perform touches the
 * desktop only through the callbacks of a Typist, and platform::typist builds one from the input
 * sink and the X11 window functions.
 */
#include "remote/autotype.h"

#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "platform/process_names.h"
#include "platform/x11_front.h"

namespace corvane::autotype {

namespace {
constexpr std::size_t kTokenBytes = 12;
constexpr std::size_t kMaxTitle = 300;
constexpr std::size_t kMaxApp = 120;
}  // namespace

json::Ordered TargetInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["token"] = token;
  o["title"] = title;
  o["app"] = app;
  // The key is left out when there is no site, so a reader must test for its presence.
  if (site) o["site"] = *site;
  return o;
}

Result<TargetInfo> AutoType::capture(const browser_watch::Desktop& desktop) {
  std::optional<browser_watch::Foreground> front = browser_watch::foreground(desktop);
  if (!front) return Failure{"accessibility_required"};
  // A pid of 0 never counts as our own window, even if own_pid were 0 too.
  if (front->pid != 0 && front->pid == desktop.own_pid) return Failure{"own_window"};
  std::optional<std::string> site;
  // For any other program the site stays unset, which turns off the site checks in perform.
  if (browser_watch::is_browser(front->name)) site = browser_watch::current_host(desktop, front->handle);
  return remember(front->handle, front->title, front->name, std::move(site));
}

// Holds one target at a time: a new one replaces the old, whose token then stops working.
TargetInfo AutoType::remember(const Handle& handle, std::string_view title, std::string_view app,
                              std::optional<std::string> site) {
  Target t;
  t.handle = handle;
  t.token = random::token(kTokenBytes);
  t.title = text::printable(title, kMaxTitle);
  t.app = text::printable(app, kMaxApp);
  t.site = std::move(site);
  t.captured = now_();
  // Copied before the move below empties t.
  TargetInfo info{t.token, t.title, t.app, t.site};
  std::lock_guard lock(mutex_);
  target_ = std::move(t);
  return info;
}

std::optional<Target> AutoType::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  // A wrong token leaves the stored target in place, so the right one still works afterwards.
  if (!target_ || target_->token != token) return std::nullopt;
  // An age of exactly kTokenLife is already too old.
  if (now_() - target_->captured >= kTokenLife) return std::nullopt;
  std::optional<Target> out = std::move(target_);
  // Moving from an optional leaves it engaged; this reset is what makes a second take with the
  // same token fail.
  target_.reset();
  return out;
}

void AutoType::clear() {
  std::lock_guard lock(mutex_);
  target_.reset();
}

// --- Steps -------------------------------------------------------------------------------------------

std::optional<std::vector<Step>> read_steps(const nlohmann::json& value) {
  // Checks shape and types only, and one malformed entry discards the whole list. Limits and key
  // names are left to validate: a key step "escape" is read here and refused there.
  if (!value.is_array()) return std::nullopt;
  std::vector<Step> steps;
  // Caps the reservation, so a huge array does not claim memory for all its entries up front.
  steps.reserve(std::min<std::size_t>(value.size(), kMaxSteps + 1));
  for (const nlohmann::json& entry : value) {
    if (!entry.is_object()) return std::nullopt;
    const auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) return std::nullopt;
    const std::string& name = type->get_ref<const std::string&>();
    Step step;
    if (name == "text") {
      const auto v = entry.find("value");
      if (v == entry.end() || !v->is_string()) return std::nullopt;
      step.kind = Step::Kind::Text;
      step.text = secret::String(v->get_ref<const std::string&>());
    } else if (name == "key") {
      const auto k = entry.find("key");
      if (k == entry.end() || !k->is_string()) return std::nullopt;
      step.kind = Step::Kind::Key;
      step.key = k->get_ref<const std::string&>();
    } else if (name == "delay") {
      const auto ms = entry.find("ms");
      // The JSON library keeps signed and unsigned integers apart, so both kinds are accepted; -1
      // and 1.5 are refused.
      if (ms == entry.end() || !(ms->is_number_unsigned() || (ms->is_number_integer() && ms->get<std::int64_t>() >= 0))) {
        return std::nullopt;
      }
      step.kind = Step::Kind::Delay;
      step.ms = ms->get<std::uint64_t>();
    } else {
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

namespace {

// Counts decoded characters, not bytes, so a two-byte "é" is one. Control characters are refused,
// so a tab or line break has to come as a key step; empty text passes.
bool valid_text(std::string_view t) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size();) {
    const text::Char c = text::decode(t, i);
    if (!c.valid) return false;
    if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) return false;
    if (++chars > kMaxTextChars) return false;
    i += c.size;
  }
  return true;
}

const Failure kInvalidSequence{"invalid_sequence"};

}  // namespace

// The limits are inclusive: kMaxSteps steps and a delay of exactly kMaxDelayMs pass, while an
// empty list does not.
Status validate(const std::vector<Step>& steps) {
  if (steps.empty() || steps.size() > kMaxSteps) return kInvalidSequence;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Kind::Text:
        if (!valid_text(step.text.view())) return kInvalidSequence;
        break;
      case Step::Kind::Key:
        if (step.key != "tab" && step.key != "enter") return kInvalidSequence;
        break;
      case Step::Kind::Delay:
        if (step.ms > kMaxDelayMs) return kInvalidSequence;
        break;
    }
  }
  return success();
}

// --- Typing ------------------------------------------------------------------------------------------

Status perform(const Target& target, const std::vector<Step>& steps, const Typist& typist) {
  // The whole list is checked before anything is typed, so a bad last step cannot leave half a
  // sequence in the window.
  if (Status valid = validate(steps); !valid) return valid;
  if (!typist.is_foreground(target.handle)) {
    // Activation reports no result; the foreground check at the head of the loop finds out whether
    // it worked.
    typist.activate(target.handle);
    typist.sleep(kAfterActivation);
  }
  typist.sleep(kBeforeFirstStep);
  // A target captured without a site passes without asking for the current host.
  const auto same_site = [&] { return !target.site || typist.current_host(target.handle) == *target.site; };
  if (!same_site()) return Failure{"site_changed"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The user can switch windows during any of the sleeps, so this is asked before each step.
    // What earlier steps typed stays typed.
    if (!typist.is_foreground(target.handle)) return Failure{"target_changed"};
    switch (step.kind) {
      case Step::Kind::Text: {
        // The check before the loop covers a first step. Later, an enter or a delay may have let
        // the page change, so text asks again.
        if (i > 0 && !same_site()) return Failure{"site_changed"};
        if (Status typed = typist.type_text(step.text.view()); !typed) return typed;
        break;
      }
      case Step::Kind::Key:
        if (Status pressed = typist.press(step.key); !pressed) return pressed;
        break;
      case Step::Kind::Delay:
        typist.sleep(std::chrono::milliseconds(step.ms));
        break;
    }
    typist.sleep(kAfterStep);
  }
  return success();
}

namespace platform {

namespace {

const Failure kAccessibility{"accessibility_required"};
// Counted in UTF-16 units, not characters.
constexpr std::size_t kTextRun = 20;
constexpr auto kTextPause = std::chrono::milliseconds(2);

// Linux input event codes and the peer key table's codes of the two keys.
constexpr corvane::platform::KeyPost kTab{48, 15, false, 0};
constexpr corvane::platform::KeyPost kReturn{36, 28, false, 0};

using Units = std::basic_string<char16_t, std::char_traits<char16_t>, secret::WipingAllocator<char16_t>>;

// Wipes the inline buffer too, as secret::String does.
struct WipedUnits {
  Units units;
  // A short string lives inside the object, where the allocator is not involved. Using the
  // capacity also covers units beyond the current size.
  ~WipedUnits() { secret::wipe(units.data(), units.capacity() * sizeof(char16_t)); }
};

// Empty when the process cannot be determined; activate ignores handles with an empty identifier,
// so two unknown programs never count as the same.
std::string identifier_of(const corvane::platform::FrontWindow& window) {
  const std::optional<browser_watch::FrontProcess> p =
      browser_watch::front_process(window, [](std::uint32_t pid) { return corvane::platform::process_name(pid); });
  if (!p) return {};
  return p->bundle.empty() ? p->name : p->bundle;
}

}  // namespace

Status type_text(corvane::platform::InputSink& sink, std::string_view text,
                 const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (!sink.ready()) return kAccessibility;
  WipedUnits w;
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units), so the
  // buffer does not grow while it is filled.
  w.units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = text::next(text, i);
    if (c < 0x10000) {
      w.units += static_cast<char16_t>(c);
    } else {
      // U+1F600 becomes 0xF600 here, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200
      // give 0xDE00.
      c -= 0x10000;
      w.units += static_cast<char16_t>(0xD800 + (c >> 10));
      w.units += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  const std::u16string_view units(w.units.data(), w.units.size());
  for (std::size_t i = 0; i < units.size();) {
    std::size_t n = std::min(kTextRun, units.size() - i);
    // Keeps a surrogate pair in one run: with a pair at units 19 and 20, the first run sends units
    // 0 to 18 and the pair opens the next.
    if (i + n < units.size() && units[i + n - 1] >= 0xD800 && units[i + n - 1] < 0xDC00) --n;
    if (!sink.text(units.substr(i, n))) return kAccessibility;
    i += n;
    if (i < units.size()) sleep(kTextPause);
  }
  return success();
}

Status press(corvane::platform::InputSink& sink, std::string_view key) {
  // Anything but "enter" is sent as Tab; validate admits only these two names.
  corvane::platform::KeyPost post = key == "enter" ? kReturn : kTab;
  post.down = true;
  if (!sink.key(post)) return kAccessibility;
  post.down = false;
  if (!sink.key(post)) return kAccessibility;
  return success();
}

void activate(const Handle& handle) {
  if (handle.identifier.empty()) return;
  std::uint64_t window = 0;
  // The captured window is preferred, but its id may be gone or belong to another program by now,
  // so the identifier must still match. Otherwise the topmost window of the same program is taken.
  if (const auto same = corvane::platform::x11_window(handle.window); same && identifier_of(*same) == handle.identifier) {
    window = handle.window;
  } else {
    for (const corvane::platform::FrontWindow& w : corvane::platform::x11_stacking_windows()) {
      if (identifier_of(w) == handle.identifier) {
        window = w.window;
        break;
      }
    }
  }
  if (window != 0) (void)corvane::platform::x11_activate(window);
}

Typist typist(std::shared_ptr<corvane::platform::InputSink> sink, browser_watch::Desktop desktop) {
  // Shared, because the callbacks outlive this call and copies of the Typist use the same Desktop.
  auto d = std::make_shared<const browser_watch::Desktop>(std::move(desktop));
  const auto sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  Typist t;
  t.is_foreground = [d](const Handle& h) { return browser_watch::is_foreground(*d, h); };
  t.current_host = [d](const Handle& h) { return browser_watch::current_host(*d, h); };
  t.activate = &activate;
  t.type_text = [sink, sleep](std::string_view text) -> Status {
    // A Typist can be built without a sink; typing and pressing then fail, while the window
    // callbacks do not depend on it.
    if (!sink) return kAccessibility;
    return type_text(*sink, text, sleep);
  };
  t.press = [sink](std::string_view key) -> Status {
    if (!sink) return kAccessibility;
    return press(*sink, key);
  };
  t.sleep = sleep;
  return t;
}

}  // namespace platform

}  // namespace corvane::autotype
