// OpenSSH Ed25519 keys: reading and writing the OpenSSH private-key text, the public-key blob and line,
// the SHA-256 fingerprint and Ed25519 signatures in SSH wire form. Stateless; every function may be
// called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace corvane::sshkey {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicBlobSize = 51;     // string "ssh-ed25519", string of the 32 key bytes
inline constexpr std::size_t kSignatureBlobSize = 83;  // string "ssh-ed25519", string of the 64 signature bytes
inline constexpr std::size_t kMaxCommentChars = 120;
inline constexpr std::string_view kKeyType = "ssh-ed25519";

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using PublicBlob = std::array<std::uint8_t, kPublicBlobSize>;
using SignatureBlob = std::array<std::uint8_t, kSignatureBlobSize>;

// One Ed25519 key in memory. The seed lives in a wiping buffer, so releasing the key (or moving a
// new value over it) overwrites the seed with zeros. Made only by from_seed (and parse through it),
// so the public key always belongs to the seed and the comment is always cleaned. It also keeps the
// key ready for signing, built once from the seed; OpenSSL wipes that copy when the last Ed25519Key
// holding it goes.
class Ed25519Key {
 public:
  const std::string& comment() const noexcept { return comment_; }
  std::span<const std::uint8_t, kSeedSize> seed() const noexcept {
    return std::span<const std::uint8_t, kSeedSize>(seed_.data(), kSeedSize);
  }
  const PublicKey& public_key() const noexcept { return public_key_; }

 private:
  friend Ed25519Key from_seed(std::span<const std::uint8_t, kSeedSize> seed, std::string_view comment);
  Ed25519Key() = default;

  friend SignatureBlob sign(const Ed25519Key& key, std::span<const std::uint8_t> data);
  std::string comment_;
  secret::Bytes seed_;
  PublicKey public_key_{};
  std::shared_ptr<evp_pkey_st> signing_;  // OpenSSL's EVP_PKEY of the seed
};

// Why a text is not accepted as a key. code() is the text that crosses boundaries.
struct KeyError {
  enum class Kind { NotOpenssh, Encrypted, Unsupported, Invalid };
  Kind kind = Kind::Invalid;
  std::string word;  // only for Unsupported: "rsa", "pem", "multiple" or the OpenSSH key type

  // "not_openssh", "encrypted", "unsupported:<word>" or "invalid".
  std::string code() const;
  bool operator==(const KeyError&) const = default;
};

using ParseResult = std::variant<Ed25519Key, KeyError>;

// Reads an unencrypted Ed25519 key in the OpenSSH private-key format; every other kind of key text
// gives the KeyError that names it. Every buffer holding decoded key bytes is wiped.
ParseResult parse(std::string_view text);

// The key of a 32-byte seed (RFC 8032 derivation). The comment is cleaned to printable characters,
// at most 120 of them; invalid UTF-8 in it becomes U+FFFD. Never fails.
Ed25519Key from_seed(std::span<const std::uint8_t, kSeedSize> seed, std::string_view comment);

// The complete OpenSSH private-key text: armour lines, Base64 in lines of 70 characters, "\n" line
// ends. The check integer is derived from the seed, so the same key always gives the same text.
secret::String encode(const Ed25519Key& key);

// The 51-byte public-key blob.
PublicBlob public_blob(const PublicKey& public_key);

// The public key of a blob that starts with a 51-byte Ed25519 public-key blob; bytes after those 51
// are ignored, as the agent protocol reads key blobs. Nothing for blobs of any other kind.
std::optional<PublicKey> public_key_from_blob(std::span<const std::uint8_t> blob);

// "SHA256:" and the unpadded Base64 of the SHA-256 of the public-key blob (50 characters).
std::string fingerprint(const PublicKey& public_key);

// "ssh-ed25519 <Base64 of the blob> <printable comment of at most 120 characters>", without
// whitespace at the end (an empty comment leaves no trailing blank).
std::string public_line(const PublicKey& public_key, std::string_view comment);

// The 83-byte signature blob of the Ed25519 signature (RFC 8032, no pre-hash, no context) of data.
SignatureBlob sign(const Ed25519Key& key, std::span<const std::uint8_t> data);

}  // namespace corvane::sshkey
