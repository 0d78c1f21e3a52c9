/*
 * Hands URLs and folders to the desktop's opener, asks the file manager over D-Bus to select a
 * path, and puts up message dialogs. Revealing a path tries the D-Bus call first and falls back on
 * the opener with the parent folder. A dialog is built on the UI thread and its callback waits in
 * open_ beside the widget; the response handler or refuse_open takes it out before calling it, so
 * one dialog is not answered twice.
 */
#include "shell/gtk/dialogs.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <gio/gio.h>

#include "platform/file_modes.h"
#include "platform/gobject.h"
#include "shell/gtk/support.h"

namespace corvane::shell::gtk {

namespace {

constexpr const char* kDefaultOpener = "/usr/bin/xdg-open";
// How long the file manager may take to answer ShowItems.
constexpr gint kFileManagerTimeoutMs = 1000;

// A child process for the opener: default signal dispositions, an empty mask and the umask the
// program inherited (the files a browser or file manager it starts makes are not ours to narrow).
void reset_signals(gpointer) {
  // Runs in the child between fork and exec, so keep to async-signal-safe calls here. Blocked and
  // ignored signals survive exec; without the reset the opener would start with them.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
  if (const auto mask = platform::inherited_umask()) umask(*mask);
}

}  // namespace

bool spawn_opener(const std::string& argument) {
  if (argument.empty() || argument[0] == '-') return false;
  const char* override_path = std::getenv("CORVANE_OPENER");
  // A relative or empty override is passed over: CORVANE_OPENER=my-opener gives the default.
  const std::string program = override_path != nullptr && override_path[0] == '/' ? override_path : kDefaultOpener;
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(argument.c_str()), nullptr};
  GError* error = nullptr;
  // True means that the program was started, not that it opened anything; GLib reaps the child.
  const bool ok = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, &reset_signals, nullptr,
                                nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return ok;
}

bool show_in_file_manager(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // Escapes as it converts, so a space in the path becomes %20.
  const platform::GFreePtr<gchar> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
      nullptr, &error);
  // Drops our reference; GLib shares the session connection.
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

bool reveal_in_folder(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (show_in_file_manager(path)) return true;
  const platform::GFreePtr<gchar> folder(g_path_get_dirname(path.c_str()));
  return spawn_opener(folder.get());
}

void Dialogs::show(DialogSpec spec, std::function<void(bool)> done) {
  // Shared because the task is given away to run_on_ui: if that refuses it, the callback must
  // still be reachable here to be answered with false.
  auto shared_done = std::make_shared<std::function<void(bool)>>(std::move(done));
  const bool posted = ui_.run_on_ui([this, spec = std::move(spec), shared_done] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.accept.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    open_.emplace_back(dialog, std::move(*shared_done));
    g_signal_connect(dialog, "response", gcb(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* self = static_cast<Dialogs*>(data);
                       std::function<void(bool)> answer;
                       // The entry leaves the list before the callback runs, so that the callback
                       // may open another dialog. Closing the window is also a response, but not
                       // GTK_RESPONSE_ACCEPT, and so answers false.
                       for (auto it = self->open_.begin(); it != self->open_.end(); ++it) {
                         if (it->first == GTK_WIDGET(d)) {
                           answer = std::move(it->second);
                           self->open_.erase(it);
                           break;
                         }
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                       if (answer) answer(response == GTK_RESPONSE_ACCEPT);
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  if (!posted && *shared_done) (*shared_done)(false);
}

void Dialogs::refuse_open() {
  // Taken out first, so that a callback that reaches open_ cannot upset this loop.
  auto open = std::move(open_);
  for (auto& [dialog, done] : open) {
    if (done) done(false);
  }
}

}  // namespace corvane::shell::gtk
