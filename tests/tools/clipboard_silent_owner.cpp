// Takes the X11 CLIPBOARD selection and never answers a request for it: an owner that has hung.
// Prints "owner" once it holds the selection, then sleeps until it is killed.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    std::fputs("not the owner\n", stderr);
    return 1;
  }
  std::puts("owner");
  std::fflush(stdout);
  // Requests pile up unread in the connection.
  for (;;) pause();
}
