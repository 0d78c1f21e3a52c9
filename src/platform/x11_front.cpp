/*
 * Describes and activates windows by reading and sending X protocol data over one connection that
 * all callers share. An entry point locks the connection's mutex, gets the display from
 * open_display, and only then uses the atoms interned there. describe turns a window id into a
 * FrontWindow, and a property it cannot read leaves the matching field at its default instead of
 * failing the call. The closing XSync makes the server's errors for these requests arrive while
 * the lock is still held.
 */
#include "platform/x11_front.h"

#include <unistd.h>

#include <array>
#include <mutex>

#include "platform/x11_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::platform {

namespace {

struct Connection {
  std::mutex mutex;
  Display* display = nullptr;
  Atom active = None;
  Atom pid = None;
  Atom net_name = None;
  Atom utf8 = None;
  Atom stacking = None;
};

// The local static is initialised once even when several threads make the first call together.
Connection& connection() {
  static Connection c;
  return c;
}

// The property's bytes (8-bit formats) or items (32-bit formats, as longs); none when absent.
std::optional<std::string> read_text(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 4096 admits up to 16384 bytes.
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &items, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data != nullptr && actual != None && format == 8) out.emplace(reinterpret_cast<const char*>(data), items);
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<unsigned long> read_cardinal(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &items, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> out;
  // Xlib hands 32-bit items over as C longs, 8 bytes each on 64-bit Linux, so the buffer must be
  // read as unsigned long and not as uint32_t.
  if (data != nullptr && format == 32 && items == 1) out = *reinterpret_cast<const unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return out;
}

// A process id means something only on the host that issued it. A window that names no machine
// counts as local; if our own host name cannot be read, the window counts as remote.
bool same_machine(Display* d, Window w) {
  const std::optional<std::string> machine = read_text(d, w, XA_WM_CLIENT_MACHINE, XA_STRING);
  if (!machine) return true;
  // Zeroed and filled to one byte less than its size, so the name stays terminated even when it is
  // cut.
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) return false;
  // A client may store the terminating NUL as part of the property, and std::string would then
  // compare unequal to the plain host name.
  std::string name = *machine;
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name == host.data();
}

// Opens the connection at first use; nullptr without a display. Under the connection's lock.
Display* open_display(Connection& c) {
  // A failed open leaves the pointer null, so the next call tries again.
  if (c.display == nullptr) {
    c.display = XOpenDisplay(nullptr);
    if (c.display == nullptr) return nullptr;
    x11::adopt(c.display);
    c.active = XInternAtom(c.display, "_NET_ACTIVE_WINDOW", False);
    c.pid = XInternAtom(c.display, "_NET_WM_PID", False);
    c.net_name = XInternAtom(c.display, "_NET_WM_NAME", False);
    c.utf8 = XInternAtom(c.display, "UTF8_STRING", False);
    c.stacking = XInternAtom(c.display, "_NET_CLIENT_LIST_STACKING", False);
  }
  return c.display;
}

FrontWindow describe(Connection& c, Window w) {
  Display* d = c.display;
  FrontWindow front;
  front.window = w;
  // The range check keeps the cast from cutting a wider long down to the id of some other process.
  if (const std::optional<unsigned long> pid = read_cardinal(d, w, c.pid, XA_CARDINAL);
      pid && *pid <= 0xFFFFFFFFul && same_machine(d, w)) {
    front.pid = static_cast<std::uint32_t>(*pid);
  }
  std::optional<std::string> title = read_text(d, w, c.net_name, c.utf8);
  // WM_NAME can be STRING or COMPOUND_TEXT, hence any type is accepted; the bytes are copied
  // without conversion.
  if (!title) title = read_text(d, w, XA_WM_NAME, AnyPropertyType);
  if (title) front.title = std::move(*title);
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) != 0) {
    if (hint.res_name != nullptr) front.instance = hint.res_name;
    if (hint.res_class != nullptr) front.klass = hint.res_class;
    // XGetClassHint allocates both names for the caller, so they are freed once copied.
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  return front;
}

}  // namespace

std::optional<FrontWindow> x11_front_window() {
  Connection& c = connection();
  std::lock_guard lock(c.mutex);
  Display* d = open_display(c);
  if (d == nullptr) return std::nullopt;
  const std::optional<unsigned long> active = read_cardinal(d, DefaultRootWindow(d), c.active, XA_WINDOW);
  // The property can exist and hold None while no window is active, which also means there is no
  // front window.
  if (!active || *active == None) return std::nullopt;
  FrontWindow front = describe(c, static_cast<Window>(*active));
  XSync(d, False);
  return front;
}

std::optional<FrontWindow> x11_window(std::uint64_t window) {
  if (window == 0) return std::nullopt;
  Connection& c = connection();
  std::lock_guard lock(c.mutex);
  Display* d = open_display(c);
  if (d == nullptr) return std::nullopt;
  XWindowAttributes attributes{};
  // A window that is gone answers BadWindow, which the adopted connection drops.
  if (XGetWindowAttributes(d, static_cast<Window>(window), &attributes) == 0) return std::nullopt;
  // The window can still vanish after the check above; describe then returns its id with empty
  // fields.
  FrontWindow out = describe(c, static_cast<Window>(window));
  XSync(d, False);
  return out;
}

std::vector<FrontWindow> x11_stacking_windows() {
  Connection& c = connection();
  std::lock_guard lock(c.mutex);
  std::vector<FrontWindow> out;
  Display* d = open_display(c);
  if (d == nullptr) return out;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), c.stacking, 0, 4096, False, XA_WINDOW, &actual, &format, &items,
                         &after, &data) != Success) {
    return out;
  }
  std::vector<Window> windows;
  if (data != nullptr && format == 32) {
    // Format 32 means longs here as well. The ids are copied so that the buffer can be freed
    // before describe sends requests of its own.
    const auto* list = reinterpret_cast<const unsigned long*>(data);
    windows.assign(list, list + items);
  }
  if (data != nullptr) XFree(data);
  // The property lists bottom to top.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) out.push_back(describe(c, *it));
  XSync(d, False);
  return out;
}

bool x11_activate(std::uint64_t window) {
  Connection& c = connection();
  std::lock_guard lock(c.mutex);
  Display* d = open_display(c);
  if (d == nullptr || window == 0) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = d;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = c.active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: a pager
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  // The event names the target window but goes to the root, where the window manager listens with
  // these masks. A nonzero status means only that the event was sent.
  const Status sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                                 &event);
  // Also flushes the message, which could otherwise sit in Xlib's output buffer until the next
  // call.
  XSync(d, False);
  return sent != 0;
}

}  // namespace corvane::platform
