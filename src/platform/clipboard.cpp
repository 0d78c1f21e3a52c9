/*
 * Keeps a clipboard in memory, with handles and test controls working on one Shared block under
 * its mutex. The opener and each handle hold a shared_ptr to that block, so they stay usable after
 * the RecordingClipboard is gone. The switches are looked up at each call, so changing one also
 * affects handles already open. New content goes in through put, which keeps the change count in
 * step.
 */
#include "platform/clipboard.h"

namespace corvane::platform {

struct RecordingClipboard::Shared {
  mutable std::mutex mutex;
  Content content;
  std::uint64_t changes = 0;
  bool opens = true;
  bool clear_works = true;
  bool write_works = true;
  bool counts = true;
  std::function<void()> during_write;
  std::function<void()> during_read;
  std::vector<std::string> calls;

  // The caller must hold `mutex`. Equal content counts too: putting "a" twice moves `changes` from
  // 0 to 2.
  void put(Content c) {
    content = std::move(c);
    ++changes;
  }
};

namespace {

class RecordingHandle : public Clipboard {
 public:
  explicit RecordingHandle(std::shared_ptr<RecordingClipboard::Shared> shared) : shared_(std::move(shared)) {}

  Read read_text(secret::String& text) override {
    std::function<void()> during;
    {
      std::lock_guard lock(shared_->mutex);
      // The hook is copied under the lock and run after its release, since it may call put_text,
      // which takes the same non-recursive mutex. The read then returns what the hook put there.
      during = shared_->during_read;
    }
    if (during) during();
    std::lock_guard lock(shared_->mutex);
    shared_->calls.emplace_back("read");
    // For the other kinds `text` is left as the caller passed it.
    if (shared_->content.kind == Read::Text) text.assign(shared_->content.text);
    return shared_->content.kind;
  }
  bool clear() override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.emplace_back("clear");
    // A refused clear is still logged, but content and count stay as they were.
    if (!shared_->clear_works) return false;
    // Cleared means: this program owns the clipboard and serves empty text.
    shared_->put({Read::Text, "", false});
    return true;
  }
  bool write_secret(std::string_view text) override { return write("write", text, true); }
  bool write_text(std::string_view text) override { return write("write_text", text, false); }
  std::optional<std::uint64_t> change_count() override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->counts) return std::nullopt;
    return shared_->changes;
  }

 private:
  // Logs the call before the hook runs, so calls the hook makes come later in the log. With the
  // count at 4, a hook that calls put_text makes it 5, then the write replaces that text and makes
  // it 6.
  bool write(const char* call, std::string_view text, bool secret) {
    std::function<void()> during;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->calls.emplace_back(call);
      during = shared_->during_write;
    }
    if (during) during();
    std::lock_guard lock(shared_->mutex);
    // Checked after the hook, which can therefore make this very write fail.
    if (!shared_->write_works) return false;
    shared_->put({Read::Text, std::string(text), secret});
    return true;
  }

  std::shared_ptr<RecordingClipboard::Shared> shared_;
};

}  // namespace

RecordingClipboard::RecordingClipboard() : shared_(std::make_shared<Shared>()) {}

ClipboardOpener RecordingClipboard::opener() {
  return [shared = shared_]() -> std::unique_ptr<Clipboard> {
    std::lock_guard lock(shared->mutex);
    // Logged before the check, so failed attempts show up as well.
    shared->calls.emplace_back("open");
    if (!shared->opens) return nullptr;
    return std::make_unique<RecordingHandle>(shared);
  };
}

void RecordingClipboard::set_opens(bool opens) {
  std::lock_guard lock(shared_->mutex);
  shared_->opens = opens;
}

void RecordingClipboard::set_clear_works(bool works) {
  std::lock_guard lock(shared_->mutex);
  shared_->clear_works = works;
}

void RecordingClipboard::set_write_works(bool works) {
  std::lock_guard lock(shared_->mutex);
  shared_->write_works = works;
}

void RecordingClipboard::set_counts(bool counts) {
  std::lock_guard lock(shared_->mutex);
  shared_->counts = counts;
}

void RecordingClipboard::set_during_write(std::function<void()> during) {
  std::lock_guard lock(shared_->mutex);
  shared_->during_write = std::move(during);
}

void RecordingClipboard::set_during_read(std::function<void()> during) {
  std::lock_guard lock(shared_->mutex);
  shared_->during_read = std::move(during);
}

void RecordingClipboard::put_text(std::string text) {
  std::lock_guard lock(shared_->mutex);
  shared_->put({Clipboard::Read::Text, std::move(text), false});
}

void RecordingClipboard::put_other() {
  std::lock_guard lock(shared_->mutex);
  shared_->put({Clipboard::Read::NoText, "", false});
}

// Only the kind is stored; a read reports OtherText and hands over no text.
void RecordingClipboard::put_large_text() {
  std::lock_guard lock(shared_->mutex);
  shared_->put({Clipboard::Read::OtherText, "", false});
}

void RecordingClipboard::put_unreadable() {
  std::lock_guard lock(shared_->mutex);
  shared_->put({Clipboard::Read::Unreadable, "", false});
}

RecordingClipboard::Content RecordingClipboard::content() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->content;
}

// Gives the count even while set_counts(false) hides it from handles.
std::uint64_t RecordingClipboard::changes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->changes;
}

std::vector<std::string> RecordingClipboard::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

void RecordingClipboard::clear_calls() {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.clear();
}

}  // namespace corvane::platform
