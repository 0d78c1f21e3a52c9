// The GTK shell on real windows: attention requests and focus events. A window manager on an X display
// makes one of two windows active, and the urgency hint is read both from GTK and from the window's
// WM_HINTS property, which is what the window manager reads. Needs a display and a running window
// manager: tests/e2e/gtk_windows_test.sh provides both.
// GoogleTest first: the X headers define macros (Bool, None) that its headers would trip over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace corvane::shell::gtk {
namespace {

using namespace std::chrono_literals;
using platform::GObjectPtr;

// Runs the main loop until `done` holds or `limit` has passed; whether it held.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    g_usleep(10'000);
  }
}

void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// What the X server holds, seen through a connection of our own, as another client sees it.
class XView {
 public:
  XView() : display_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The XUrgencyHint bit of the window's WM_HINTS, once GTK's requests so far have reached the server.
  bool urgent(::Window xid) const {
    gdk_display_sync(gdk_display_get_default());
    XWMHints* hints = XGetWMHints(display_, xid);
    const bool on = hints != nullptr && (hints->flags & XUrgencyHint) != 0;
    if (hints != nullptr) XFree(hints);
    return on;
  }

  // The window manager's _NET_ACTIVE_WINDOW.
  ::Window active() const {
    const Atom property = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    ::Window found = None;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1) {
      found = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return found;
  }

 private:
  Display* display_;
};

struct Case {
  const char* name;
  bool target_active;  // the window asked for attention is the active one; otherwise the other is
  Attention kind;
  bool hinted;  // right after the request
  bool later;   // after the informational span has passed
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"ActiveCritical", true, Attention::Critical, false, false},
    {"ActiveInformational", true, Attention::Informational, false, false},
    {"InactiveCritical", false, Attention::Critical, true, true},
    {"InactiveInformational", false, Attention::Informational, true, false},
};

class GtkAttention : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    context_ = webkit_web_context_new_ephemeral();
    windows_ = new Windows();
    x_ = new XView();
  }

  static void TearDownTestSuite() {
    // A faulty build may have left a timer that finds windows through the set: let it run first.
    spin_for(1200ms);
    delete windows_;
    delete x_;
    g_object_unref(context_);
  }

  void SetUp() override {
    ASSERT_TRUE(x_->ok());
    // Labels of their own in each test, so that a request of an earlier test cannot reach these windows.
    ++serial_;
    target_ = "target" + std::to_string(serial_);
    other_ = "other" + std::to_string(serial_);
    ASSERT_TRUE(open(target_, 40));
    ASSERT_TRUE(open(other_, 400));
  }

  void TearDown() override {
    windows_->close(target_);
    windows_->close(other_);
    spin_until([this] { return !windows_->has(target_) && !windows_->has(other_); }, 2s);
  }

  static bool open(const std::string& label, int x) {
    WindowSpec spec;
    spec.label = label;
    spec.title = "attention " + label;
    spec.width = 240;
    spec.height = 120;
    spec.x = x;
    spec.y = 40;
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    Window* w = windows_->create(spec, context_, std::move(content));
    if (w == nullptr) return false;
    windows_->show(label);
    return spin_until([w] { return gtk_widget_get_mapped(w->window) != 0; }, 5s);
  }

  static GtkWindow* gtk_window(const std::string& label) { return GTK_WINDOW(windows_->find(label)->window); }
  static ::Window xid(const std::string& label) {
    return gdk_x11_window_get_xid(gtk_widget_get_window(windows_->find(label)->window));
  }

  // Focuses the window and waits until both GTK and the window manager hold it active.
  static bool activate(const std::string& label) {
    windows_->focus(label);
    return spin_until([&label] { return gtk_window_is_active(gtk_window(label)) && x_->active() == xid(label); }, 5s);
  }

  // The hint as GTK holds it and as the X property holds it: both must agree with `on`.
  static ::testing::AssertionResult hinted(const std::string& label, bool on) {
    const bool in_gtk = gtk_window_get_urgency_hint(gtk_window(label)) != 0;
    const bool in_x = x_->urgent(xid(label));
    if (in_gtk == on && in_x == on) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << label << ": GTK urgency hint " << in_gtk << ", WM_HINTS urgency " << in_x
                                         << ", expected " << on;
  }

  static bool hint_becomes(const std::string& label, bool on, std::chrono::milliseconds limit) {
    return spin_until([&] { return static_cast<bool>(hinted(label, on)); }, limit);
  }

  static inline WebKitWebContext* context_ = nullptr;
  static inline Windows* windows_ = nullptr;
  static inline XView* x_ = nullptr;
  static inline int serial_ = 0;
  std::string target_;
  std::string other_;
};

class GtkAttentionCases : public GtkAttention, public ::testing::WithParamInterface<Case> {};

TEST_P(GtkAttentionCases, HintFollowsActivity) {
  const Case& c = GetParam();
  ASSERT_TRUE(activate(c.target_active ? target_ : other_));
  ASSERT_TRUE(hinted(target_, false));

  windows_->request_attention(target_, c.kind);
  spin_for(100ms);
  EXPECT_TRUE(hinted(target_, c.hinted));

  if (c.later != c.hinted) {
    // Cleared about a second later: waited for, not timed.
    EXPECT_TRUE(hint_becomes(target_, c.later, 5s)) << hinted(target_, c.later).message();
  } else {
    // Past the span after which an informational hint goes, nothing has changed.
    spin_for(1500ms);
    EXPECT_TRUE(hinted(target_, c.later));
  }
  EXPECT_TRUE(hinted(other_, false));
}

INSTANTIATE_TEST_SUITE_P(Windows, GtkAttentionCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(GtkAttention, CriticalHintEndsWhenTheWindowBecomesActive) {
  ASSERT_TRUE(activate(other_));
  windows_->request_attention(target_, Attention::Critical);
  ASSERT_TRUE(hint_becomes(target_, true, 1s));
  ASSERT_TRUE(activate(target_));
  EXPECT_TRUE(hint_becomes(target_, false, 2s)) << hinted(target_, false).message();
}

TEST_F(GtkAttention, UnknownLabelChangesNoWindow) {
  ASSERT_TRUE(activate(other_));
  windows_->request_attention("nobody", Attention::Critical);
  windows_->request_attention("nobody", Attention::Informational);
  spin_for(100ms);
  EXPECT_TRUE(hinted(target_, false));
  EXPECT_TRUE(hinted(other_, false));
}

// Focus events as the program sees them. A key grab (each global shortcut is one) takes the keyboard
// while its keys are down; GTK then takes the focused window for inactive, but the input focus never
// moved, so no loss may be told: it would end quick access or lock the vault.
TEST_F(GtkAttention, AKeyGrabIsNoLossOfFocusAndAnotherWindowIs) {
  std::vector<std::pair<std::string, WindowEvent>> events;
  windows_->on_event([&events](std::string_view label, WindowEvent event) {
    if (event == WindowEvent::Focused || event == WindowEvent::FocusLost) events.emplace_back(label, event);
    return false;
  });
  ASSERT_TRUE(activate(target_));
  spin_for(200ms);
  events.clear();

  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(grabber, False);
  // GTK has seen the grab once its window turns inactive.
  const bool seen = spin_until([this] { return !gtk_window_is_active(gtk_window(target_)); }, 2s);
  XUngrabKeyboard(grabber, CurrentTime);
  XCloseDisplay(grabber);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(spin_until([this] { return gtk_window_is_active(gtk_window(target_)) != 0; }, 2s));
  spin_for(200ms);
  EXPECT_TRUE(events.empty()) << events.size() << " focus event(s), the first for " << events.front().first;

  ASSERT_TRUE(activate(other_));
  spin_for(200ms);
  const std::vector<std::pair<std::string, WindowEvent>> moved = {{target_, WindowEvent::FocusLost},
                                                                   {other_, WindowEvent::Focused}};
  EXPECT_EQ(events, moved);
  windows_->on_event(nullptr);
}

}  // namespace
}  // namespace corvane::shell::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv) || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    std::fprintf(stderr, "skipped: no X display\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
