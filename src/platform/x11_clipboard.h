// The X11 CLIPBOARD selection behind platform::Clipboard. One thread with a display connection of
// its own serves our selection and reads the selections of other programs; callers on any thread
// (the UI thread included) hand it their call through a queue and wait at most kX11AnswerLimit, so
// no call runs a nested main loop or waits for a program that does not answer.
//
// What the calls mean on X11:
// - write: we take the selection and serve the text as UTF8_STRING, STRING (Latin-1), TEXT and
//   text/plain;charset=utf-8, listed under TARGETS; a secret also offers x-kde-passwordManagerHint
//   with the value "secret", which clipboard managers honour by keeping it out of their history.
//   The served text is wiped when another program takes the selection and when we clear.
// - clear: we take the selection and serve empty text. Giving the selection up instead would let a
//   clipboard manager put its saved copy (perhaps our secret) back.
// - read: no owner, or an owner that offers no text target, is "no text" (a user's image stays);
//   an owner that does not answer in time is "unreadable"; a text sent in pieces (INCR) or above
//   1 MiB is "another text", which cannot be a secret of ours.
// - change_count: counts the owner changes that the XFixes extension reports; none on a server
//   without it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "platform/clipboard.h"

namespace corvane::platform {

// The longest a call on the X11 clipboard waits for its answer.
inline constexpr std::chrono::milliseconds kX11AnswerLimit{1000};

// The longest text of another program that a read takes.
inline constexpr std::size_t kX11ReadLimit = 1u << 20;

// Opens the CLIPBOARD selection of the X display named `display` (empty: the one DISPLAY names) on
// a thread of its own. None when the display cannot be opened within kX11AnswerLimit or the thread
// cannot be started.
std::unique_ptr<Clipboard> open_x11_clipboard(const std::string& display);

// How another program's text arrives: UTF8_STRING and text/plain;charset=utf-8 as UTF-8, STRING as
// Latin-1.
enum class TextEncoding { Utf8, Latin1 };

// Appends another program's text bytes to `out` as UTF-8, with U+FFFD in place of every invalid
// UTF-8 sequence.
void decode_selection_text(std::string_view bytes, TextEncoding encoding, secret::String& out);

// Appends the Latin-1 form of the UTF-8 text `text` to `out`, as the STRING target serves it:
// characters beyond U+00FF (and invalid sequences) become "?".
void encode_latin1(std::string_view text, secret::String& out);

}  // namespace corvane::platform
