// The clipboard owner: the program's one user of the system clipboard. It remembers the secret it
// put there by its SHA-256 digest (never the text), takes it off again when the copy's time is up,
// on the lock roads and at exit while the clipboard still holds it, empties the clipboard whatever
// it holds on request, and reads and writes plain text for the remote-support clipboard.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "platform/clipboard.h"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::clipboard {

// SHA-256 of the text's bytes.
using Digest = std::array<std::uint8_t, 32>;
Digest digest(std::string_view text);

// The clear timer of a copy waits at least this long and at most the second.
inline constexpr std::chrono::seconds kShortestClear{5};
inline constexpr std::chrono::seconds kLongestClear{300};

// The longest text the remote peer may put on the clipboard or be given from it.
inline constexpr std::size_t kRemoteTextLimit = 65'536;

class SecretClipboard : public std::enable_shared_from_this<SecretClipboard> {
 public:
  // Runs `fire` once `delay` has passed, on another thread; it must not fail for want of a thread.
  using Scheduler = std::function<void(std::chrono::seconds delay, std::function<void()> fire)>;

  // No clipboard handle yet (opened on first use), nothing remembered, copy generation 0. Each
  // clear timer holds a reference to the owner, so it is always shared.
  static std::shared_ptr<SecretClipboard> create(platform::ClipboardOpener opener, Scheduler schedule);
  SecretClipboard(const SecretClipboard&) = delete;
  SecretClipboard& operator=(const SecretClipboard&) = delete;

  // Puts a secret on the clipboard, remembers its digest and starts its clear timer: after
  // max(5, min(seconds, 300)) s the clipboard is cleared if it still holds the secret and no newer
  // copy or clear_all came in between. The text goes out and its digest is remembered in one hold
  // of the lock that every read and clear takes: no reader sees our secret as someone else's, and
  // no clear forgets its digest before it lands. "clipboard_unavailable" when the clipboard cannot
  // be opened or refuses the text (the digest remembered before stays) or the timer cannot be set
  // (the secret is then taken off again at once).
  Status copy(std::string_view text, std::uint64_t seconds);

  // When a secret of ours is remembered: reads the clipboard, empties it only when it still holds
  // exactly that secret, and forgets the digest, all in one hold of the lock that copies take.
  // Content that cannot be read is left alone, like any other. A clear that fails keeps the digest,
  // so the next lock road tries again. Does not touch the clipboard when nothing is remembered.
  // Failures are swallowed.
  void clear_if_ours();

  // Empties the clipboard whatever it holds, forgets the digest and moves the copy generation on,
  // so that no pending clear timer acts; "clipboard_unavailable" when the clipboard cannot be opened
  // or emptied (the digest is forgotten all the same).
  Status clear_all();

  // True when `text` is the secret remembered last.
  bool is_ours(std::string_view text) const;

  // The clipboard's text; none when it holds no text, a text too large to take, or cannot be read.
  // A read asked for while another is under way shares that read's outcome: an owner that does not
  // answer costs the program one wait, not one per reader (the watcher reads beside the page).
  std::optional<secret::String> read_text();

  // The clipboard's change count (platform::Clipboard::change_count); none when the system tells no
  // changes or the clipboard cannot be opened.
  std::optional<std::uint64_t> change_count();

  // The clipboard's text and its digest for the remote peer: none besides read_text's cases for a
  // text of 0 or more than 65,536 bytes, and for our own secret.
  struct RemoteText {
    secret::String text;
    Digest digest;
  };
  std::optional<RemoteText> read_for_remote();

  // Puts the remote peer's text on the clipboard, unmarked; it never counts as our secret and
  // leaves the copy generation alone. Its digest; "invalid" for a text of 0 or more than 65,536
  // bytes, "clipboard_unavailable" when the clipboard cannot be opened or refuses it.
  Result<Digest> set_from_remote(std::string_view text);

  // Moves on with every copy and every clear_all (under handle_mutex_), so a pending clear timer
  // knows it is stale.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  SecretClipboard(platform::ClipboardOpener opener, Scheduler schedule);

  // Opens the handle when missing; with handle_mutex_ held.
  platform::Clipboard* handle();

  // clear_if_ours, for a clear timer: only while `generation` (the timer's copy) is still the
  // current one, checked under the same lock.
  void clear_if_current(std::optional<std::uint64_t> generation);

  // One read of the clipboard and the readers that wait for its outcome.
  struct SharedRead {
    bool done = false;
    std::optional<secret::String> text;
  };

  // handle_mutex_ is held for every use of the clipboard, and across a copy's write and remembering
  // and a clear's read and forgetting; digest_mutex_ guards the digest, so that is_ours need
  // not wait for a read. Taken in that order, never the other way round. read_mutex_ is held alone,
  // never while waiting.
  mutable std::mutex digest_mutex_;
  std::optional<Digest> last_;
  std::mutex handle_mutex_;
  platform::ClipboardOpener opener_;
  std::unique_ptr<platform::Clipboard> handle_;
  std::atomic<std::uint64_t> generation_{0};
  Scheduler schedule_;
  std::mutex read_mutex_;
  std::condition_variable read_done_;
  std::shared_ptr<SharedRead> reading_;  // the read under way, if any
};

// The scheduler of the program: the runtime's timers, which need no thread of their own.
SecretClipboard::Scheduler runtime_timers(runtime::Runtime& runtime);

}  // namespace corvane::clipboard
