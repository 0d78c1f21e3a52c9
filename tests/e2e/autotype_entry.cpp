// A small login form for the auto-type end-to-end test and benchmark: a window (its title the first
// argument, "Sign in" when none) with a user field that has the focus and a password field. It
// writes its fields to standard output as one JSON line, "ENTRY fields {"user":..,"password":..}",
// when Return is pressed in the password field, on SIGUSR1, and on SIGTERM (then it ends).
// With "--full N" it also writes "ENTRY full chars=N first_to_last_us=T" once a field reaches N
// characters: T is the time from that field's first character to its N-th.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

GtkWidget* user_field = nullptr;
GtkWidget* password_field = nullptr;
long full_at = 0;

struct Timing {
  gint64 first = 0;
  bool reported = false;
};
Timing user_timing, password_timing;

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
      out += escaped;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

void write_fields() {
  std::printf("ENTRY fields {\"user\":%s,\"password\":%s}\n", quoted(gtk_entry_get_text(GTK_ENTRY(user_field))).c_str(),
              quoted(gtk_entry_get_text(GTK_ENTRY(password_field))).c_str());
  std::fflush(stdout);
}

void on_changed(GtkEditable* field, gpointer data) {
  auto* timing = static_cast<Timing*>(data);
  const long length = g_utf8_strlen(gtk_entry_get_text(GTK_ENTRY(field)), -1);
  if (length == 0) {
    *timing = Timing{};
    return;
  }
  if (timing->first == 0) timing->first = g_get_monotonic_time();
  if (full_at > 0 && length >= full_at && !timing->reported) {
    timing->reported = true;
    std::printf("ENTRY full chars=%ld first_to_last_us=%lld\n", length,
                static_cast<long long>(g_get_monotonic_time() - timing->first));
    std::fflush(stdout);
  }
}

gboolean on_usr1(gpointer) {
  write_fields();
  return G_SOURCE_CONTINUE;
}

gboolean on_term(gpointer) {
  write_fields();
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = "Sign in";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0 && i + 1 < argc) {
      full_at = std::atol(argv[++i]);
    } else {
      title = argv[i];
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  user_field = gtk_entry_new();
  password_field = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password_field), FALSE);
  gtk_box_pack_start(GTK_BOX(box), user_field, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), password_field, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(user_field, "changed", G_CALLBACK(on_changed), &user_timing);
  g_signal_connect(password_field, "changed", G_CALLBACK(on_changed), &password_timing);
  g_signal_connect(password_field, "activate", G_CALLBACK(+[](GtkEntry*, gpointer) { write_fields(); }), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(user_field);
  std::printf("ENTRY ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
