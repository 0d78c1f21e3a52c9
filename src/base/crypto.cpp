/*
 * Encrypts byte strings with AES-256-GCM through OpenSSL and carries the result as Base64 text
 * inside JSON. Sealing encrypts, appends the tag to the ciphertext and encodes both parts; opening
 * reverses this. The caller must supply the same associated data on both sides, because it is
 * authenticated but not stored. Reading the JSON form checks its shape only, so bad Base64 or a
 * wrong length surfaces later, in open.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "base/base64.h"

namespace corvane::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

constexpr auto kB64 = base64::Form::StandardNoPad;

// The EVP calls take lengths as int, so a larger size must be refused before the casts below could
// change its value.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Result<Sealed> seal_with_nonce(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad) {
  if (key.size() != kKeyBytes) return Failure{"bad_key"};
  if (nonce.size() != kNonceBytes || !fits_int(plaintext.size()) || !fits_int(aad.size())) {
    return Failure{"encrypt_failed"};
  }
  auto ctx = new_ctx();
  // GCM ciphertext is as long as its plaintext, so the tag starts at offset plaintext.size(). A
  // 5-byte plaintext gives 21 bytes here, which encode to 28 Base64 characters.
  secret::Bytes out(plaintext.size() + kTagBytes);
  int len = 0;
  // The order matters: the cipher, then the nonce length, then key and nonce, then associated data
  // (null output), then plaintext. The tag exists only after the final call. The && chain stops at
  // the first failure.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plaintext.size()) == 1;
  if (!ok) return Failure{"encrypt_failed"};
  return Sealed{base64::encode(nonce, kB64), base64::encode(std::span<const std::uint8_t>(out), kB64)};
}

Result<Sealed> seal(Bytes key, Bytes plaintext, Bytes aad) {
  if (key.size() != kKeyBytes) return Failure{"bad_key"};
  std::uint8_t nonce[kNonceBytes];
  // Reusing a nonce under one key breaks GCM, so a failed random source ends the call.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Failure{"encrypt_failed"};
  auto sealed = seal_with_nonce(key, nonce, plaintext, aad);
  secret::wipe(nonce, sizeof nonce);
  return sealed;
}

Result<secret::Bytes> open(Bytes key, const Sealed& sealed, Bytes aad) {
  if (key.size() != kKeyBytes) return Failure{"bad_key"};
  auto nonce = base64::decode(sealed.nonce, kB64);
  if (!nonce || nonce->size() != kNonceBytes) return Failure{"corrupt"};
  auto data = base64::decode(sealed.ciphertext, kB64);
  // The size check keeps the subtraction below from wrapping. Exactly 16 bytes is valid and means
  // an empty plaintext.
  if (!data || data->size() < kTagBytes || !fits_int(data->size()) || !fits_int(aad.size())) {
    return Failure{"corrupt"};
  }
  const std::size_t n = data->size() - kTagBytes;
  secret::Bytes plain(n);
  auto ctx = new_ctx();
  int len = 0;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, `plain` holds unverified bytes.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce->data()) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data->data(), static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), data->data() + n) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) == 1;
  if (!ok) return Failure{"decrypt_failed"};  // `plain` is wiped when it goes
  return plain;
}

std::string to_json(const Sealed& sealed) {
  json::Ordered o = json::Ordered::object();
  o["nonce"] = sealed.nonce;
  o["ciphertext"] = sealed.ciphertext;
  return json::compact(o);
}

std::optional<Sealed> sealed_from_value(const json::Value& v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    return Sealed{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  auto nonce = json::get_string(v, "nonce");
  auto ciphertext = json::get_string(v, "ciphertext");
  if (!nonce || !ciphertext) return std::nullopt;
  return Sealed{std::move(*nonce), std::move(*ciphertext)};
}

std::optional<Sealed> sealed_from_json(std::string_view text) {
  auto v = json::parse(text, {.reject_duplicate_keys = true});
  if (!v) return std::nullopt;
  return sealed_from_value(*v);
}

}  // namespace corvane::crypto
