// The clipboard owner: the program's one user of the system clipboard. It remembers the secret it
// put there by its SHA-256 digest (never the text), takes it off again on the lock roads and at exit
// while the clipboard still holds it, and empties the clipboard whatever it holds on request.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/clipboard.h"
#include "base/result.h"

namespace corvane::clipboard {

// SHA-256 of the text's bytes.
using Digest = std::array<std::uint8_t, 32>;
Digest digest(std::string_view text);

class SecretClipboard {
 public:
  // No clipboard handle yet (opened on first use), nothing remembered, copy generation 0.
  explicit SecretClipboard(platform::ClipboardOpener opener = platform::system_clipboard());
  SecretClipboard(const SecretClipboard&) = delete;
  SecretClipboard& operator=(const SecretClipboard&) = delete;

  // Puts a secret on the clipboard and remembers its digest; "clipboard_unavailable" when the
  // clipboard cannot be opened or refuses the text (nothing is remembered then). The timed clear of
  // a copy belongs to the clipboard commands and is not here yet.
  Status copy(std::string_view text);

  // When a secret of ours is remembered: reads the clipboard, empties it only when it still holds
  // that secret (or its content cannot be read), and forgets the digest unless a newer copy replaced
  // it meanwhile. A clear that fails keeps the digest, so the next lock road tries again. Does not
  // touch the clipboard when nothing is remembered. Failures are swallowed.
  void clear_if_ours();

  // Empties the clipboard whatever it holds and forgets the digest; "clipboard_unavailable" when the
  // clipboard cannot be opened or emptied (the digest is forgotten all the same).
  Status clear_all();

  // True when `text` is the secret remembered last.
  bool is_ours(std::string_view text) const;

  // Moves on with every copy and every clear_all, so a pending timed clear knows it is stale.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  // Opens the handle when missing; with handle_mutex_ held.
  platform::Clipboard* handle();

  // The two locks are never held together.
  mutable std::mutex digest_mutex_;
  std::optional<Digest> last_;
  std::mutex handle_mutex_;
  platform::ClipboardOpener opener_;
  std::unique_ptr<platform::Clipboard> handle_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace corvane::clipboard
