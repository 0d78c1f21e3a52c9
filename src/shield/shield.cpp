#include "shield/shield.h"

#include <span>

#include "base/util.h"
#include "shield/clipboard.h"

namespace corvane::shield {

std::string digest(std::string_view text) {
  const clipboard::Digest full = clipboard::digest(text);
  return util::hex(std::span<const std::uint8_t>(full.data(), 8));
}

}  // namespace corvane::shield
