// Xlib has one error handler for the whole process, and its default ends the process. The program's
// own X connections (the clipboard's, the input sink's) are adopted here: errors on them (a window
// that went away while we answered it, a key mapping the server refused) are dropped; any other goes
// to the handler that was there before ours (GDK's, in the program).
#pragma once

struct _XDisplay;

namespace corvane::platform::x11 {

// Installs the handler on first use and counts the connection as ours.
void adopt(_XDisplay* display);
// Before the connection is closed.
void disown(_XDisplay* display);

}  // namespace corvane::platform::x11
