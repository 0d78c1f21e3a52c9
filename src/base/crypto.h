// Sealed byte strings: AES-256-GCM under a 32-byte key with associated data, kept as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"

namespace corvane::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

using Bytes = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An encrypted byte string: the nonce and the ciphertext followed by its tag, each in standard
// Base64 without padding.
struct Sealed {
  std::string nonce;
  std::string ciphertext;
  bool operator==(const Sealed&) const = default;
};

// Seals under a fresh random nonce: "bad_key" (not 32 bytes) or "encrypt_failed".
Result<Sealed> seal(Bytes key, Bytes plaintext, Bytes associated_data);
// The same with the nonce given (12 bytes, else "encrypt_failed"); for known-answer checks.
Result<Sealed> seal_with_nonce(Bytes key, Bytes nonce, Bytes plaintext, Bytes associated_data);
// Opens: "bad_key", "corrupt" (Base64, nonce length, no room for the tag) or "decrypt_failed"
// (the tag does not match). No plaintext is ever given back from a failed check.
Result<secret::Bytes> open(Bytes key, const Sealed& sealed, Bytes associated_data);

// Compact JSON: {"nonce":"...","ciphertext":"..."}.
std::string to_json(const Sealed& sealed);
// Reads the JSON form: an object with both keys as strings in any order (other keys ignored, a key
// given twice refused), or an array of the two strings.
std::optional<Sealed> sealed_from_json(std::string_view text);
std::optional<Sealed> sealed_from_value(const json::Value& v);

}  // namespace corvane::crypto
