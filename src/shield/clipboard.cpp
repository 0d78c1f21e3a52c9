#include "shield/clipboard.h"

#include <openssl/evp.h>

#include <exception>

#include "base/secret.h"

namespace corvane::clipboard {

namespace {
constexpr const char* kUnavailable = "clipboard_unavailable";
}  // namespace

Digest digest(std::string_view text) {
  Digest d{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), d.data(), &size, EVP_sha256(), nullptr) != 1 || size != d.size()) {
    std::terminate();  // SHA-256 does not fail
  }
  return d;
}

SecretClipboard::SecretClipboard(platform::ClipboardOpener opener) : opener_(std::move(opener)) {}

platform::Clipboard* SecretClipboard::handle() {
  if (!handle_ && opener_) {
    try {
      handle_ = opener_();
    } catch (...) {
      handle_.reset();
    }
  }
  return handle_.get();
}

Status SecretClipboard::copy(std::string_view text) {
  {
    std::lock_guard lock(handle_mutex_);
    platform::Clipboard* clip = handle();
    if (clip == nullptr || !clip->write_secret(text)) return Failure{kUnavailable};
  }
  const Digest d = digest(text);
  {
    std::lock_guard lock(digest_mutex_);
    last_ = d;
  }
  generation_.fetch_add(1);
  return success();
}

void SecretClipboard::clear_if_ours() {
  std::optional<Digest> remembered;
  {
    std::lock_guard lock(digest_mutex_);
    remembered = last_;
  }
  if (!remembered) return;
  {
    std::lock_guard lock(handle_mutex_);
    platform::Clipboard* clip = handle();
    if (clip == nullptr) return;
    bool clear = false;
    secret::String text;
    switch (clip->read_text(text)) {
      case platform::Clipboard::Read::Text:
        clear = digest(text.view()) == *remembered;
        break;
      case platform::Clipboard::Read::NoText:
        break;
      case platform::Clipboard::Read::Unreadable:
        clear = true;  // it may still be our secret
        break;
    }
    if (clear && !clip->clear()) return;
  }
  std::lock_guard lock(digest_mutex_);
  if (last_ == remembered) last_.reset();
}

Status SecretClipboard::clear_all() {
  bool cleared = false;
  {
    std::lock_guard lock(handle_mutex_);
    platform::Clipboard* clip = handle();
    cleared = clip != nullptr && clip->clear();
  }
  {
    std::lock_guard lock(digest_mutex_);
    last_.reset();
  }
  generation_.fetch_add(1);
  if (!cleared) return Failure{kUnavailable};
  return success();
}

bool SecretClipboard::is_ours(std::string_view text) const {
  std::optional<Digest> remembered;
  {
    std::lock_guard lock(digest_mutex_);
    remembered = last_;
  }
  return remembered && digest(text) == *remembered;
}

}  // namespace corvane::clipboard
