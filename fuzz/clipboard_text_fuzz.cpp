// What another program puts on the clipboard, through the X11 layer's text decoding and the
// clipboard commands that take a text and a digest from the page. The first byte picks the
// encoding and the clear time; the rest up to the first NUL is the page's digest, the whole rest the
// selection's bytes. Checks the promises: decoded text is valid UTF-8 with one character per Latin-1
// byte, the commands hand out a text only for its exact digest, and the owner clears exactly its
// own secret.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/clipboard.h"
#include "platform/x11_clipboard.h"
#include "shield/clipboard.h"
#include "shield/shield.h"
#include "app/shield_control.h"

namespace {

using namespace corvane;

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  text::for_each_char(s, [&n](char32_t, std::string_view) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::RecordingClipboard clip;
  static const auto owner = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
  if (size == 0) return 0;
  clip.clear_calls();  // the recorder's log would grow with every run
  const std::uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string digest(bytes.substr(0, bytes.find('\0')));

  const bool latin1 = (mode & 1) != 0;
  secret::String decoded;
  platform::decode_selection_text(bytes, latin1 ? platform::TextEncoding::Latin1 : platform::TextEncoding::Utf8,
                                  decoded);
  if (!text::valid(decoded.view())) std::abort();
  if (latin1 && characters(decoded.view()) != bytes.size()) std::abort();
  if (!latin1 && bytes.size() > 0 && text::valid(bytes) && decoded.view() != bytes) std::abort();
  secret::String served;
  platform::encode_latin1(decoded.view(), served);
  if (served.size() != characters(decoded.view())) std::abort();
  if (latin1) {
    secret::String back;
    platform::decode_selection_text(served.view(), platform::TextEncoding::Latin1, back);
    if (back.view() != decoded.view()) std::abort();  // Latin-1 text makes the round trip
  }

  // The page names the clipboard's text by its digest.
  const std::string text(decoded.view());
  clip.put_text(text);
  const bool matches = shield::digest(text) == digest;
  const auto taken = shield_control::shield_take_clipboard(*owner, digest);
  if (taken.ok() != matches) std::abort();
  if (taken.ok() && taken->get<std::string>() != text) std::abort();
  if (!taken.ok() && taken.error() != "changed") std::abort();
  if (shield_control::shield_clear_clipboard(*owner, digest) != matches) std::abort();
  if (clip.content().text != (matches ? "" : text)) std::abort();

  // The owner takes off its own secret and nothing else.
  clip.put_text(text);
  if (!owner->copy(text, mode).ok() || !owner->is_ours(text) || owner->read_for_remote()) std::abort();
  clip.put_text(digest);
  owner->clear_if_ours();
  if (clip.content().text != (digest == text ? "" : digest)) std::abort();
  if (owner->is_ours(text)) std::abort();
  return 0;
}
