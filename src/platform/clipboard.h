// The system clipboard as the clipboard owner uses it: read the text, empty it, put a secret or a
// plain text on it, and count its changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace corvane::platform {

// A handle to the system clipboard. The owner calls it under its own lock, one call at a time; each
// call is answered within a second.
class Clipboard {
 public:
  enum class Read {
    Text,        // the clipboard holds text; it was read
    NoText,      // the clipboard holds something else (an image), or nothing at all
    OtherText,   // a text too large to take (sent in pieces, or above 1 MiB): never one of ours
    Unreadable,  // what it holds could not be read in time
  };

  virtual ~Clipboard() = default;
  // Reads the clipboard's text into `text` (only for Read::Text), as UTF-8 with U+FFFD in place of
  // what is not.
  virtual Read read_text(secret::String& text) = 0;
  // Empties the clipboard. False on failure.
  virtual bool clear() = 0;
  // Puts a secret on the clipboard, marked so that clipboard managers keep it out of their history.
  // False when the clipboard refused it.
  virtual bool write_secret(std::string_view text) = 0;
  // Puts a plain text on the clipboard, without that mark. False when the clipboard refused it.
  virtual bool write_text(std::string_view text) = 0;
  // Moves on with every change of what the clipboard holds, ours included; cheap enough to ask
  // often. None when the system tells no changes: a watcher must then read the text to see one.
  virtual std::optional<std::uint64_t> change_count() = 0;
};

// Opens the system clipboard; none when it cannot be opened now (the owner tries again at its next
// use).
using ClipboardOpener = std::function<std::unique_ptr<Clipboard>()>;

// The system clipboard of this desktop: the X11 CLIPBOARD selection of the display that DISPLAY
// names (platform/x11_clipboard.h). None without a display.
ClipboardOpener system_clipboard();

// A clipboard for tests: holds one text (or nothing, or content that is not to be read) and records
// the calls made on it. Every handle opened from one RecordingClipboard shares its content and log.
class RecordingClipboard {
 public:
  struct Content {
    Clipboard::Read kind = Clipboard::Read::NoText;
    std::string text;
    bool marked_secret = false;  // put there by write_secret
  };

  RecordingClipboard();

  // An opener for the owner; while `opens` is false, opening fails.
  ClipboardOpener opener();
  void set_opens(bool opens);
  void set_clear_works(bool works);
  void set_write_works(bool works);
  // Runs `during` inside every write, before the content changes (outside the recorder's lock).
  void set_during_write(std::function<void()> during);
  // Runs `during` at the start of every read, outside the recorder's lock.
  void set_during_read(std::function<void()> during);
  // While `counts` is false, change_count answers none, as a system that tells no changes does.
  void set_counts(bool counts);

  // The desktop around the program: another program puts text, non-text, a text too large to take
  // or content that cannot be read on it.
  void put_text(std::string text);
  void put_other();
  void put_large_text();
  void put_unreadable();

  Content content() const;
  std::uint64_t changes() const;
  // "open", "read", "clear", "write" (a secret), "write_text" in the order they happened.
  std::vector<std::string> calls() const;
  void clear_calls();

  struct Shared;  // the content and log that every handle shares

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::platform
