// What the clipboard shield shares with the pages: the short digest by which a page names a
// clipboard text.
#pragma once

#include <string>
#include <string_view>

namespace corvane::shield {

// The first 8 bytes of the SHA-256 of the text's bytes as 16 lowercase hexadecimal digits. The full
// digests that decide what is ours (clipboard::digest) never leave the program.
std::string digest(std::string_view text);

}  // namespace corvane::shield
