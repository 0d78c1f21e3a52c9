#include "platform/session_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

#include <gio/gio.h>

namespace corvane::platform {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

using Clock = std::chrono::steady_clock;

// Runs one asynchronous GIO operation on `context` (the calling thread's default context) until it
// completes, cancelling it at `deadline`. Answers the operation's result (a new reference) — after a
// cancellation the result carries the cancelled error.
template <class Start>
GAsyncResult* await(GMainContext* context, Clock::time_point deadline, Start start) {
  GAsyncResult* result = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  GSource* timer = g_timeout_source_new(static_cast<guint>(left > 0 ? left : 0));
  g_source_set_callback(
      timer,
      +[](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, context);
  start(cancellable, +[](GObject*, GAsyncResult* res, gpointer out) {
    *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(res));
  }, &result);
  while (result == nullptr) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  return result;
}

// The socket file of a bus address of the plain form "unix:path=<file>" (further keys allowed);
// none for any other form.
std::optional<std::string> socket_file(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:path=";
  if (!address.starts_with(kPrefix) || address.find(';') != std::string_view::npos) return std::nullopt;
  std::string_view path = address.substr(kPrefix.size());
  path = path.substr(0, path.find(','));
  // An escaped path is left to GIO to read.
  if (path.empty() || path.find('%') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

// What tells one socket file from the next one made at the same path: a bus that starts anew
// makes a new file, with a new inode or at least a new change time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::timespec changed{};

  static std::optional<FileIdentity> of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_ctim};
  }

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 1;
}

}  // namespace

struct SessionLock::Impl {
  Options options;
  std::mutex mutex;
  GMainContext* context = g_main_context_new();
  GDBusConnection* bus = nullptr;
  std::optional<std::string> session_path;
  // After a failed connection to a bus at a socket file: the address, and the file as it was then.
  // The next try waits until that file is made anew, so that a machine without this bus costs a stat
  // per query, not a connection (and a GLib worker thread) each time.
  struct Failure {
    std::string address;
    FileIdentity file;
  };
  std::optional<Failure> failed;

  ~Impl() {
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_unref(context);
  }

  bool connect(Clock::time_point deadline) {
    if (bus != nullptr && !g_dbus_connection_is_closed(bus)) return true;
    if (bus != nullptr) g_object_unref(bus);
    bus = nullptr;
    session_path.reset();
    std::string address = options.bus_address;
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      if (a == nullptr) return false;
      address = a;
      g_free(a);
    }
    const std::optional<std::string> file = socket_file(address);
    const std::optional<FileIdentity> identity = file ? FileIdentity::of(*file) : std::nullopt;
    if (file) {
      if (!identity) return false;  // no socket, no bus
      if (failed && failed->address == address && failed->file == *identity) return false;
    }
    failed.reset();
    GAsyncResult* res = await(context, deadline, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, c, cb, data);
    });
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_finish(res, &error);
    g_object_unref(res);
    // A connection of our own never ends the process when the bus goes away.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    // A bus that was only slow to answer is tried again at the next query.
    const bool slow = error != nullptr && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                                           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
    if (bus == nullptr && identity && !slow) failed = Failure{address, *identity};
    if (error != nullptr) g_error_free(error);
    return bus != nullptr;
  }

  GVariant* call(Clock::time_point deadline, const char* path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* reply) {
    GAsyncResult* res = await(context, deadline, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      g_dbus_connection_call(bus, kService, path, interface, method, args, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                             remaining_ms(deadline), c, cb, data);
    });
    GVariant* out = g_dbus_connection_call_finish(bus, res, nullptr);
    g_object_unref(res);
    return out;
  }

  bool find_session(Clock::time_point deadline) {
    if (session_path) return true;
    std::optional<std::string> id = options.session_id;
    if (!id) {
      if (const char* env = std::getenv("XDG_SESSION_ID"); env != nullptr && *env != '\0') id = env;
    }
    GVariant* reply = id ? call(deadline, kManagerPath, kManager, "GetSession", g_variant_new("(s)", id->c_str()),
                                G_VARIANT_TYPE("(o)"))
                         : call(deadline, kManagerPath, kManager, "GetSessionByPID",
                                g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"));
    if (reply == nullptr) return false;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    session_path = path;
    g_variant_unref(reply);
    return true;
  }

  std::optional<bool> locked(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    g_main_context_push_thread_default(context);
    std::optional<bool> answer;
    if (connect(deadline) && find_session(deadline)) {
      GVariant* reply = call(deadline, session_path->c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kSession, "LockedHint"), G_VARIANT_TYPE("(v)"));
      if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) answer = g_variant_get_boolean(value) != FALSE;
        g_variant_unref(value);
        g_variant_unref(reply);
      } else {
        session_path.reset();  // the session may have ended: look it up again next time
      }
    }
    // Whatever a cancelled call left behind is dispatched now, so nothing waits in the context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    return answer;
  }
};

SessionLock::SessionLock() : SessionLock(Options{}) {}

SessionLock::SessionLock(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

SessionLock::~SessionLock() = default;

std::optional<bool> SessionLock::locked(std::chrono::milliseconds limit) {
  std::lock_guard lock(impl_->mutex);
  return impl_->locked(limit);
}

}  // namespace corvane::platform
