#include "ssh/sshkey.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/base64.h"
#include "base/text.h"
#include "base/wire.h"

namespace corvane::sshkey {

namespace {

constexpr std::string_view kBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kLineWidth = 70;
constexpr std::size_t kMaxTypeChars = 40;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// --- crypto -------------------------------------------------------------------------------------

// OpenSSL fails these calls only when it cannot allocate.
[[noreturn]] void crypto_failure() { throw std::bad_alloc(); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL keeps the seed in memory it wipes when the key is freed.
Pkey private_key(std::span<const std::uint8_t, kSeedSize> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) crypto_failure();
  return key;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest;
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    crypto_failure();
  }
  return digest;
}

KeyError error(KeyError::Kind kind, std::string word = {}) { return KeyError{kind, std::move(word)}; }

}  // namespace

// --- keys ---------------------------------------------------------------------------------------

std::string KeyError::code() const {
  switch (kind) {
    case Kind::NotOpenssh:
      return "not_openssh";
    case Kind::Encrypted:
      return "encrypted";
    case Kind::Unsupported:
      return "unsupported:" + word;
    case Kind::Invalid:
      break;
  }
  return "invalid";
}

Ed25519Key from_seed(std::span<const std::uint8_t, kSeedSize> seed, std::string_view comment) {
  Ed25519Key key;
  key.seed_.reserve(kSeedSize);
  key.seed_.assign(seed.begin(), seed.end());
  const Pkey pkey = private_key(seed);
  std::size_t size = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &size) != 1 || size != kPublicKeySize) {
    crypto_failure();
  }
  key.comment_ = text::printable(comment, kMaxCommentChars);
  return key;
}

ParseResult parse(std::string_view text) {
  using Kind = KeyError::Kind;
  text = text::trim(text);
  if (text.find("ENCRYPTED") != std::string_view::npos) return error(Kind::Encrypted);
  if (text.find("BEGIN RSA PRIVATE KEY") != std::string_view::npos) return error(Kind::Unsupported, "rsa");
  for (std::string_view label : {"BEGIN EC PRIVATE KEY", "BEGIN DSA PRIVATE KEY", "BEGIN PRIVATE KEY"}) {
    if (text.find(label) != std::string_view::npos) return error(Kind::Unsupported, "pem");
  }

  const std::size_t begin = text.find(kBeginLine);
  const std::size_t end = text.find(kEndLine);
  if (begin == std::string_view::npos || end == std::string_view::npos || end <= begin + kBeginLine.size()) {
    return error(Kind::NotOpenssh);
  }
  const std::size_t body_start = begin + kBeginLine.size();
  // Wiping, as the armour holds the private key. An ill-formed sequence becomes U+FFFD, which the
  // Base64 decoder refuses as it would the bytes themselves.
  secret::String armoured(std::string_view{});
  armoured.reserve(end - body_start);
  text::append_without_white_space(armoured, text.substr(body_start, end - body_start));
  const std::optional<secret::Bytes> body = base64::decode(armoured.view(), base64::Form::Standard);
  if (!body) return error(Kind::Invalid);
  if (body->size() < kMagic.size() || as_text(std::span(*body).first(kMagic.size())) != kMagic) {
    return error(Kind::NotOpenssh);
  }

  wire::Reader r{std::span<const std::uint8_t>(*body).subspan(kMagic.size())};
  const auto cipher = r.string();
  if (!cipher || !r.string() || !r.string()) return error(Kind::Invalid);  // cipher, kdf name, kdf options
  if (as_text(*cipher) != "none") return error(Kind::Encrypted);
  if (r.u32() != 1u) return error(Kind::Unsupported, "multiple");
  if (!r.string()) return error(Kind::Invalid);  // public-key blob, not examined
  const auto section = r.string();
  if (!section || section->size() < 8) return error(Kind::Invalid);

  wire::Reader s(*section);
  const auto check1 = s.bytes(4), check2 = s.bytes(4);
  if (!std::equal(check1->begin(), check1->end(), check2->begin())) return error(Kind::Invalid);
  const auto type = s.string();
  if (!type) return error(Kind::Invalid);
  if (as_text(*type) != kKeyType) {
    return error(Kind::Unsupported, text::utf8_lossy(text::first_chars(as_text(*type), kMaxTypeChars)));
  }
  const auto pub = s.string();
  if (!pub || pub->size() != kPublicKeySize) return error(Kind::Invalid);
  const auto priv = s.string();
  if (!priv || priv->size() != kSeedSize + kPublicKeySize) return error(Kind::Invalid);
  const auto comment = s.string();

  Ed25519Key key = from_seed(priv->first<kSeedSize>(), comment ? text::utf8_lossy(as_text(*comment)) : std::string());
  const PublicKey& derived = key.public_key();
  if (!std::equal(derived.begin(), derived.end(), pub->begin()) ||
      !std::equal(pub->begin(), pub->end(), priv->begin() + kSeedSize)) {
    return error(Kind::Invalid);
  }
  return key;
}

secret::String encode(const Ed25519Key& key) {
  const std::string_view comment = key.comment();
  const PublicKey& pub = key.public_key();

  secret::Bytes section;
  section.reserve(131 + comment.size() + 8);
  {
    std::array<std::uint8_t, 32> digest = sha256(key.seed());  // derived from the seed, so wiped
    section.insert(section.end(), digest.begin(), digest.begin() + 4);
    section.insert(section.end(), digest.begin(), digest.begin() + 4);
    secret::wipe(digest.data(), digest.size());
  }
  wire::put_string(section, kKeyType);
  wire::put_string(section, pub);
  wire::put_u32(section, kSeedSize + kPublicKeySize);
  const auto seed = key.seed();
  section.insert(section.end(), seed.begin(), seed.end());
  section.insert(section.end(), pub.begin(), pub.end());
  wire::put_string(section, comment);
  for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  secret::Bytes body;
  body.reserve(kMagic.size() + 83 + section.size());
  body.insert(body.end(), kMagic.begin(), kMagic.end());
  wire::put_string(body, "none");
  wire::put_string(body, "none");
  wire::put_string(body, "");
  wire::put_u32(body, 1);
  wire::put_string(body, public_blob(pub));
  wire::put_string(body, section);

  std::string b64 = base64::encode(body, base64::Form::Standard);
  secret::String out(std::string_view{});
  out.reserve(kBeginLine.size() + kEndLine.size() + b64.size() + b64.size() / kLineWidth + 3);
  out.append(kBeginLine).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth) {
    out.append(std::string_view(b64).substr(i, kLineWidth)).push_back('\n');
  }
  out.append(kEndLine).push_back('\n');
  secret::wipe(b64);
  return out;
}

PublicBlob public_blob(const PublicKey& public_key) {
  std::vector<std::uint8_t> v;
  v.reserve(kPublicBlobSize);
  wire::put_string(v, kKeyType);
  wire::put_string(v, public_key);
  PublicBlob blob;
  std::copy(v.begin(), v.end(), blob.begin());
  return blob;
}

std::optional<PublicKey> public_key_from_blob(std::span<const std::uint8_t> blob) {
  wire::Reader r(blob);
  const auto type = r.string();
  if (!type || as_text(*type) != kKeyType) return std::nullopt;
  const auto key = r.string();
  if (!key || key->size() != kPublicKeySize) return std::nullopt;
  PublicKey out;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

std::string fingerprint(const PublicKey& public_key) {
  return "SHA256:" + base64::encode(sha256(public_blob(public_key)), base64::Form::StandardNoPad);
}

std::string public_line(const PublicKey& public_key, std::string_view comment) {
  std::string line(kKeyType);
  line += ' ';
  line += base64::encode(public_blob(public_key), base64::Form::Standard);
  line += ' ';
  line += text::printable(comment, kMaxCommentChars);
  line.resize(text::trim(line).size());  // the line begins with the key type: only its end is trimmed
  return line;
}

SignatureBlob sign(const Ed25519Key& key, std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t kEmpty = 0;
  const Pkey pkey = private_key(key.seed());
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, kSignatureSize> signature;
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, data.empty() ? &kEmpty : data.data(), data.size()) != 1 ||
      size != kSignatureSize) {
    crypto_failure();
  }
  std::vector<std::uint8_t> v;
  v.reserve(kSignatureBlobSize);
  wire::put_string(v, kKeyType);
  wire::put_string(v, signature);
  SignatureBlob blob;
  std::copy(v.begin(), v.end(), blob.begin());
  return blob;
}

}  // namespace corvane::sshkey
