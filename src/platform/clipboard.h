// The system clipboard as the clipboard owner uses it: read the text, empty it, put a secret on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace corvane::platform {

// A handle to the system clipboard. The owner calls it under its own lock, one call at a time.
class Clipboard {
 public:
  enum class Read {
    Text,        // the clipboard holds text; it was read
    NoText,      // the clipboard holds something else, or nothing
    Unreadable,  // what it holds could not be read in time
  };

  virtual ~Clipboard() = default;
  // Reads the clipboard's text into `text` (only for Read::Text).
  virtual Read read_text(secret::String& text) = 0;
  // Empties the clipboard. False on failure.
  virtual bool clear() = 0;
  // Puts a secret on the clipboard, marked so that clipboard managers keep it out of their history.
  // False when the clipboard refused it.
  virtual bool write_secret(std::string_view text) = 0;
};

// Opens the system clipboard; none when it cannot be opened now (the owner tries again at its next
// use).
using ClipboardOpener = std::function<std::unique_ptr<Clipboard>()>;

// The system clipboard of this desktop. The X11 clipboard is not built yet: until then this opener
// answers none, so the owner has no clipboard to touch and clear_all reports it unavailable.
ClipboardOpener system_clipboard();

// A clipboard for tests: holds one text (or nothing, or unreadable content) and records the calls
// made on it. Every handle opened from one RecordingClipboard shares its content and log.
class RecordingClipboard {
 public:
  struct Content {
    Clipboard::Read kind = Clipboard::Read::NoText;
    std::string text;
  };

  RecordingClipboard();

  // An opener for the owner; while `opens` is false, opening fails.
  ClipboardOpener opener();
  void set_opens(bool opens);
  void set_clear_works(bool works);

  // The desktop around the program: another program puts text, non-text or unreadable content on it.
  void put_text(std::string text);
  void put_other();
  void put_unreadable();

  Content content() const;
  // "open", "read", "clear", "write" in the order they happened.
  std::vector<std::string> calls() const;
  void clear_calls();

  struct Shared;  // the content and log that every handle shares

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::platform
