#include "platform/clipboard.h"

namespace corvane::platform {

ClipboardOpener system_clipboard() {
  return [] { return std::unique_ptr<Clipboard>(); };
}

struct RecordingClipboard::Shared {
  mutable std::mutex mutex;
  Content content;
  bool opens = true;
  bool clear_works = true;
  std::vector<std::string> calls;
};

namespace {

class RecordingHandle : public Clipboard {
 public:
  explicit RecordingHandle(std::shared_ptr<RecordingClipboard::Shared> shared) : shared_(std::move(shared)) {}

  Read read_text(secret::String& text) override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.emplace_back("read");
    if (shared_->content.kind == Read::Text) text.assign(shared_->content.text);
    return shared_->content.kind;
  }
  bool clear() override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.emplace_back("clear");
    if (!shared_->clear_works) return false;
    // Cleared means: this program owns the clipboard and serves empty text.
    shared_->content = {Read::Text, ""};
    return true;
  }
  bool write_secret(std::string_view text) override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.emplace_back("write");
    shared_->content = {Read::Text, std::string(text)};
    return true;
  }

 private:
  std::shared_ptr<RecordingClipboard::Shared> shared_;
};

}  // namespace

RecordingClipboard::RecordingClipboard() : shared_(std::make_shared<Shared>()) {}

ClipboardOpener RecordingClipboard::opener() {
  return [shared = shared_]() -> std::unique_ptr<Clipboard> {
    std::lock_guard lock(shared->mutex);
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

void RecordingClipboard::put_text(std::string text) {
  std::lock_guard lock(shared_->mutex);
  shared_->content = {Clipboard::Read::Text, std::move(text)};
}

void RecordingClipboard::put_other() {
  std::lock_guard lock(shared_->mutex);
  shared_->content = {Clipboard::Read::NoText, ""};
}

void RecordingClipboard::put_unreadable() {
  std::lock_guard lock(shared_->mutex);
  shared_->content = {Clipboard::Read::Unreadable, ""};
}

RecordingClipboard::Content RecordingClipboard::content() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->content;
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
