// The page side of the command bridge in WebKit: the page function window.__CV_INVOKE__, the script
// message handler behind it, the page scripts of each window, and scripts evaluated in pages.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gobject.h"
#include "shell/bridge.h"
#include "shell/gtk/windows.h"
#include "shell/shell.h"

namespace corvane::shell::gtk {

class ScriptBridge {
 public:
  // Replies answered on other threads travel to the UI thread through `ui`'s queue; `windows` name
  // the calling window and take the shell's own window command.
  ScriptBridge(Shell& ui, Windows& windows) : ui_(ui), windows_(windows) {}
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  void on_command(Bridge::Handler handler) { bridge_.set_handler(std::move(handler)); }
  void on_admit(Bridge::Admit check) { bridge_.set_admit(std::move(check)); }

  // The content manager for a new window's web view: the bridge's page function first, then
  // `init_scripts`, each at document start in the top frame of the application's own pages only.
  platform::GObjectPtr<WebKitUserContentManager> page_content(const std::vector<std::string>& init_scripts);

  // Watches the window's loads: scripts evaluated before its first page has finished loading wait
  // for it. Before the first load starts.
  void attach(Window& w);

  // Hands the script to the window's web view (at once on the UI thread, else queued), or, while
  // the window's first page is still loading, keeps it until the load has finished. False when
  // there is no such window or the loop has ended.
  bool evaluate(std::string_view label, std::string script);

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  Shell& ui_;
  Windows& windows_;
  Bridge bridge_;
};

}  // namespace corvane::shell::gtk
