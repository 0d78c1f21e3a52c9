#include "shield/clipboard.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/runtime.h"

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

std::shared_ptr<SecretClipboard> SecretClipboard::create(platform::ClipboardOpener opener, Scheduler schedule) {
  return std::shared_ptr<SecretClipboard>(new SecretClipboard(std::move(opener), std::move(schedule)));
}

SecretClipboard::SecretClipboard(platform::ClipboardOpener opener, Scheduler schedule)
    : opener_(std::move(opener)), schedule_(std::move(schedule)) {}

platform::Clipboard* SecretClipboard::handle() {
  if (!handle_ && opener_) {
    try {
      handle_ = opener_();
    } catch (...) {
      log::failed("clipboard", "opening the clipboard");
      handle_.reset();
    }
  }
  return handle_.get();
}

Status SecretClipboard::copy(std::string_view text, std::uint64_t seconds) {
  const Digest d = digest(text);
  std::uint64_t generation = 0;
  {
    // The text goes out, then its digest is remembered, in one hold of the clipboard. A clear that
    // came in between would read the clipboard from before the copy and forget the new digest,
    // leaving the secret that lands next unknown to every timer and lock road. Readers take the same
    // lock, so none sees the secret before it is known as ours.
    std::lock_guard lock(handle_mutex_);
    platform::Clipboard* clip = handle();
    if (clip == nullptr || !clip->write_secret(text)) return Failure{kUnavailable};
    {
      std::lock_guard digest_lock(digest_mutex_);
      last_ = d;
    }
    generation = generation_.fetch_add(1) + 1;
  }
  const auto delay = std::chrono::seconds(
      std::clamp<std::uint64_t>(seconds, kShortestClear.count(), kLongestClear.count()));
  try {
    schedule_(delay, [owner = shared_from_this(), generation] { owner->clear_if_current(generation); });
  } catch (...) {
    // Without its timer the secret would stay on the clipboard for good.
    log::failed("clipboard", "scheduling the clear of a copied secret");
    clear_if_ours();
    return Failure{kUnavailable};
  }
  return success();
}

void SecretClipboard::clear_if_ours() { clear_if_current(std::nullopt); }

void SecretClipboard::clear_if_current(std::optional<std::uint64_t> generation) {
  // Read, clear and forget in one hold of the clipboard: no copy can come between the read and the
  // forgetting, and a timer's copy is still the newest when it acts.
  std::lock_guard lock(handle_mutex_);
  if (generation && generation_.load() != *generation) return;
  std::optional<Digest> remembered;
  {
    std::lock_guard digest_lock(digest_mutex_);
    remembered = last_;
  }
  if (!remembered) return;
  platform::Clipboard* clip = handle();
  if (clip == nullptr) return;
  secret::String text;
  const bool ours = clip->read_text(text) == platform::Clipboard::Read::Text && digest(text.view()) == *remembered;
  if (ours && !clip->clear()) return;
  std::lock_guard digest_lock(digest_mutex_);
  last_.reset();
}

Status SecretClipboard::clear_all() {
  bool cleared = false;
  {
    // In the same hold as the clear, so that a copy that lands right after keeps its digest.
    std::lock_guard lock(handle_mutex_);
    platform::Clipboard* clip = handle();
    cleared = clip != nullptr && clip->clear();
    {
      std::lock_guard digest_lock(digest_mutex_);
      last_.reset();
    }
    generation_.fetch_add(1);
  }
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

std::optional<secret::String> SecretClipboard::read_text() {
  std::unique_lock lock(read_mutex_);
  if (auto shared = reading_) {
    read_done_.wait(lock, [&] { return shared->done; });
    return shared->text;
  }
  auto mine = std::make_shared<SharedRead>();
  reading_ = mine;
  lock.unlock();
  std::optional<secret::String> text;
  try {
    std::lock_guard handle_lock(handle_mutex_);
    if (platform::Clipboard* clip = handle()) {
      secret::String read;
      if (clip->read_text(read) == platform::Clipboard::Read::Text) text = std::move(read);
    }
  } catch (...) {
    log::failed("clipboard", "reading the clipboard");
    text.reset();  // the waiting readers get nothing rather than waiting for good
  }
  lock.lock();
  mine->text = text;
  mine->done = true;
  reading_.reset();
  lock.unlock();
  read_done_.notify_all();
  return text;
}

std::optional<std::uint64_t> SecretClipboard::change_count() {
  std::lock_guard lock(handle_mutex_);
  platform::Clipboard* clip = handle();
  if (clip == nullptr) return std::nullopt;
  return clip->change_count();
}

std::optional<SecretClipboard::RemoteText> SecretClipboard::read_for_remote() {
  std::optional<secret::String> text = read_text();
  if (!text || text->empty() || text->size() > kRemoteTextLimit || is_ours(text->view())) return std::nullopt;
  const Digest d = digest(text->view());
  return RemoteText{std::move(*text), d};
}

Result<Digest> SecretClipboard::set_from_remote(std::string_view text) {
  if (text.empty() || text.size() > kRemoteTextLimit) return Failure{"invalid"};
  {
    std::lock_guard lock(handle_mutex_);
    platform::Clipboard* clip = handle();
    if (clip == nullptr || !clip->write_text(text)) return Failure{kUnavailable};
  }
  return digest(text);
}

SecretClipboard::Scheduler runtime_timers(runtime::Runtime& runtime) {
  // The clear waits up to a second for the clipboard's owner: it runs in the blocking pool, not on
  // one of the few task threads.
  return [&runtime](std::chrono::seconds delay, std::function<void()> fire) {
    (void)runtime.after(delay, [&runtime, fire = std::move(fire)] { (void)runtime.pool().submit(fire); });
  };
}

}  // namespace corvane::clipboard
