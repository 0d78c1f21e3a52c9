/*
 * Settles WebKit's navigation questions for the attached views and follows downloads to their end.
 * A request meets the clicked-link check first; then new windows are refused, blob: addresses
 * become downloads, and the rest goes to the navigation handler or the own-origin test. A
 * download's state hangs on the WebKitDownload object, where its signal handlers find it again.
 * The signals carry a plain pointer to the Navigation, which must outlive the views and contexts
 * it is connected to. Exceptions of the program's handlers are caught here, because they must not
 * unwind through GLib's C frames.
 */
#include "shell/gtk/navigation.h"

#include "base/log.h"
#include "platform/gobject.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/support.h"

namespace corvane::shell::gtk {

using platform::GFreePtr;

namespace {

bool own_origin(std::string_view url) {
  // The slash ends the host name: without it, a host that merely begins with the same letters,
  // such as localhost2, would pass as well.
  const std::string prefix = std::string(kOrigin) + "/";
  return url == kOrigin || url.starts_with(prefix);
}

}  // namespace

void Navigation::attach(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Navigation::on_decide_policy), this);
  // Null tells WebKit that no view was made, so no window opens even where the policy answer is
  // left to WebKit.
  g_signal_connect(view, "create",
                   gcb(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
}

void Navigation::watch_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(&Navigation::on_download_started), this);
}

bool Navigation::intercepted_click(WebKitNavigationAction* action, bool new_window) {
  if (!intercept_links_) return false;
  // Navigations started by scripts, forms or reloads stay with the page's normal policy.
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  const guint mods = webkit_navigation_action_get_modifiers(action);
  if (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) return false;
  // A plain click that stays in the same view is left to the page. With no modifiers, new_window
  // false stops here and new_window true goes on; Ctrl or Shift goes on in both cases.
  if (!new_window && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == 0) return false;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  // GLib gives the scheme in lower case, so HTTPS matches too.
  const std::string scheme = g_uri_get_scheme(parsed);
  bool open = false;
  if (scheme == "http" || scheme == "https") {
    const char* host = g_uri_get_host(parsed);
    const char* user = g_uri_get_userinfo(parsed);
    // A web link must name a host and carry no user name or password; an empty user part counts as
    // none. Links that fail this fall back to the ordinary policy.
    open = host != nullptr && *host != '\0' && (user == nullptr || *user == '\0');
  } else {
    open = scheme == "mailto" || scheme == "tel";
  }
  g_uri_unref(parsed);
  if (!open) return false;
  trace("link opened externally");
  // The opener gets the request's original text, not one put together from the parsed parts.
  spawn_opener(uri);
  return true;
}

// TRUE means the decision was settled here by use, ignore or download; FALSE hands it back to
// WebKit.
gboolean Navigation::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Navigation*>(data);
  Window* w = self->windows_.find_view(view);
  if (w == nullptr) return FALSE;  // the window has gone: WebKit's own handling
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling (unsupported types become downloads)
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = raw != nullptr ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

  // Asked before the new-window branch, so a link aimed at a new window opens outside instead of
  // being reported as refused.
  if (self->intercepted_click(action, new_window)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (new_window) {
    trace("new window refused");
    // The handler is only told: it returns nothing, and the window is refused whether it runs,
    // throws or is not set.
    if (self->new_window_handler_) {
      try {
        self->new_window_handler_(w->label, url);
      } catch (...) {
        log::failed("shell", "the new-window handler");
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Comes before the navigation handler, which therefore does not see these addresses. The
  // download then goes through on_download_started().
  if (url.starts_with("blob:")) {
    // Page-made data is never shown as a page; it can only be saved, if the download hook agrees.
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  bool allow = false;
  try {
    // A handler replaces the own-origin test entirely, so it has to allow the application's own
    // pages itself. If it throws, the navigation is refused.
    allow = self->navigation_handler_ ? self->navigation_handler_(w->label, url) : own_origin(url);
  } catch (...) {
    log::failed("shell", "a navigation check");
    allow = false;
  }
  trace(std::string("navigation ") + (allow ? "allowed" : "refused"));
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

namespace {

// The window is kept as a copied label, not a pointer, since it may close while the download runs.
// The label stays empty when no window is found.
struct DownloadState {
  Navigation* navigation;
  std::string window;
  std::string url;
  bool refused = false;
  bool failed = false;
};

}  // namespace

void Navigation::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<Navigation*>(data);
  auto* state = new DownloadState{self, {}, {}};
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    if (Window* w = self->windows_.find_view(view)) state->window = w->label;
  }
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(request);
    state->url = uri != nullptr ? uri : "";
  }
  // The download owns the state and deletes it at its own end, so the handlers below can look it
  // up without freeing it.
  g_object_set_data_full(G_OBJECT(download), "corvane-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  // With this off, a file already at the destination makes the download fail instead of being
  // replaced.
  webkit_download_set_allow_overwrite(download, FALSE);

  g_signal_connect(download, "decide-destination",
                   gcb(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                     auto* st = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "corvane-download"));
                     std::optional<std::string> target;
                     if (st->navigation->download_start_handler_) {
                       try {
                         target = st->navigation->download_start_handler_(
                             DownloadStart{st->window, st->url, suggested != nullptr ? suggested : ""});
                       } catch (...) {
                         log::failed("shell", "a download's destination");
                         target.reset();
                       }
                     }
                     // g_filename_to_uri() takes absolute paths only. A relative one gives null
                     // and ends as a refusal, just like a missing handler, an empty answer or an
                     // exception.
                     const GFreePtr<gchar> uri(target ? g_filename_to_uri(target->c_str(), nullptr, nullptr)
                                                      : nullptr);
                     if (uri == nullptr) {
                       trace("download refused");
                       // Marked before the cancel, because cancelling leads to the failed and
                       // finished signals, and the latter must find the mark to keep quiet.
                       st->refused = true;
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     webkit_download_set_allow_overwrite(d, FALSE);
                     webkit_download_set_destination(d, uri.get());
                     // TRUE in both cases keeps WebKit's default handler from choosing a
                     // destination itself.
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(download, "failed", gcb(+[](WebKitDownload* d, GError*, gpointer) {
                     auto* st = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "corvane-download"));
                     // Only noted here: finished follows a failure too, and the end is reported
                     // from there, once.
                     st->failed = true;
                   }),
                   nullptr);
  g_signal_connect(download, "finished", gcb(+[](WebKitDownload* d, gpointer) {
                     auto* st = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "corvane-download"));
                     if (st->refused || !st->navigation->download_end_handler_) return;
                     DownloadEnd end{st->window, st->url, std::nullopt, !st->failed};
                     // The destination is a URI and is turned back into a file path. A failed
                     // download reports its path as well; without a destination, or when the
                     // conversion fails, the path stays unset.
                     if (const char* dest = webkit_download_get_destination(d)) {
                       if (const GFreePtr<gchar> path{g_filename_from_uri(dest, nullptr, nullptr)}) {
                         end.path = path.get();
                       }
                     }
                     try {
                       st->navigation->download_end_handler_(end);
                     } catch (...) {
                       log::failed("shell", "the download-end handler");
                     }
                   }),
                   nullptr);
}

}  // namespace corvane::shell::gtk
