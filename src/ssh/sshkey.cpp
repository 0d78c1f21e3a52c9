#include "ssh/sshkey.h"

#include "base/text.h"
#include "base/util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/base64.h"

namespace corvane::sshkey {

namespace {

constexpr std::string_view kBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kLineWidth = 70;
constexpr std::size_t kMaxTypeChars = 40;

// --- UTF-8 text helpers -------------------------------------------------------------------------

struct CodePoint {
  char32_t value;     // meaningful only when valid
  std::size_t size;   // bytes taken; for an invalid sequence its maximal valid prefix, at least 1
  bool valid;
};

// Decodes the code point at s[i]. Invalid input is consumed as the longest prefix of a well-formed
// sequence (at least one byte), the way lossy decoders replace it with one U+FFFD.
CodePoint decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}


// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool white_at(std::string_view s, std::size_t i, std::size_t* size) {
  const CodePoint c = decode_at(s, i);
  *size = c.size;
  return c.valid && is_white_space(c.value);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!white_at(s, i, &n)) {
      begin = std::min(begin, i);
      end = i + n;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!white_at(s, i, &n)) end = i + n;
  }
  return s.substr(0, end);
}

// A copy of s without any White_Space character. Bytes that are not valid UTF-8 are kept, so that
// the Base64 decoder refuses them.
secret::String strip_whitespace(std::string_view s) {
  secret::String out(std::string_view{});
  out.reserve(s.size());
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!white_at(s, i, &n)) out.append(s.data() + i, n);
  }
  return out;
}

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD, cut after max_chars characters.
std::string lossy_utf8(std::string_view s, std::size_t max_chars = SIZE_MAX) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < max_chars; ++count) {
    const CodePoint c = decode_at(s, i);
    if (c.valid) {
      out.append(s.data() + i, c.size);
    } else {
      text::append(out, char32_t{0xFFFD});
    }
    i += c.size;
  }
  return out;
}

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

// --- wire ---------------------------------------------------------------------------------------

std::optional<std::span<const std::uint8_t>> Reader::bytes(std::size_t n) noexcept {
  if (n > remaining()) return std::nullopt;
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::uint32_t> Reader::u32() noexcept {
  const auto b = bytes(4);
  if (!b) return std::nullopt;
  return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) | (*b)[3];
}

std::optional<std::span<const std::uint8_t>> Reader::string() noexcept {
  const std::size_t start = pos_;
  const auto length = u32();
  if (!length) return std::nullopt;
  auto out = bytes(*length);
  if (!out) pos_ = start;
  return out;
}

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
  key.comment_ = util::printable(comment, kMaxCommentChars);
  return key;
}

ParseResult parse(std::string_view text) {
  using Kind = KeyError::Kind;
  text = trim(text);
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
  const secret::String armoured = strip_whitespace(text.substr(body_start, end - body_start));
  const std::optional<secret::Bytes> body = base64::decode(armoured.view(), base64::Form::Standard);
  if (!body) return error(Kind::Invalid);
  if (body->size() < kMagic.size() || as_text(std::span(*body).first(kMagic.size())) != kMagic) {
    return error(Kind::NotOpenssh);
  }

  Reader r{std::span<const std::uint8_t>(*body).subspan(kMagic.size())};
  const auto cipher = r.string();
  if (!cipher || !r.string() || !r.string()) return error(Kind::Invalid);  // cipher, kdf name, kdf options
  if (as_text(*cipher) != "none") return error(Kind::Encrypted);
  if (r.u32() != 1u) return error(Kind::Unsupported, "multiple");
  if (!r.string()) return error(Kind::Invalid);  // public-key blob, not examined
  const auto section = r.string();
  if (!section || section->size() < 8) return error(Kind::Invalid);

  Reader s(*section);
  const auto check1 = s.bytes(4), check2 = s.bytes(4);
  if (!std::equal(check1->begin(), check1->end(), check2->begin())) return error(Kind::Invalid);
  const auto type = s.string();
  if (!type) return error(Kind::Invalid);
  if (as_text(*type) != kKeyType) return error(Kind::Unsupported, lossy_utf8(as_text(*type), kMaxTypeChars));
  const auto pub = s.string();
  if (!pub || pub->size() != kPublicKeySize) return error(Kind::Invalid);
  const auto priv = s.string();
  if (!priv || priv->size() != kSeedSize + kPublicKeySize) return error(Kind::Invalid);
  const auto comment = s.string();

  Ed25519Key key = from_seed(priv->first<kSeedSize>(), comment ? lossy_utf8(as_text(*comment)) : std::string());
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
  put_string(section, kKeyType);
  put_string(section, pub);
  put_u32(section, kSeedSize + kPublicKeySize);
  const auto seed = key.seed();
  section.insert(section.end(), seed.begin(), seed.end());
  section.insert(section.end(), pub.begin(), pub.end());
  put_string(section, comment);
  for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  secret::Bytes body;
  body.reserve(kMagic.size() + 83 + section.size());
  body.insert(body.end(), kMagic.begin(), kMagic.end());
  put_string(body, "none");
  put_string(body, "none");
  put_string(body, "");
  put_u32(body, 1);
  put_string(body, public_blob(pub));
  put_string(body, section);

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
  put_string(v, kKeyType);
  put_string(v, public_key);
  PublicBlob blob;
  std::copy(v.begin(), v.end(), blob.begin());
  return blob;
}

std::optional<PublicKey> public_key_from_blob(std::span<const std::uint8_t> blob) {
  Reader r(blob);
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
  line += util::printable(comment, kMaxCommentChars);
  line.resize(trim_end(line).size());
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
  put_string(v, kKeyType);
  put_string(v, signature);
  SignatureBlob blob;
  std::copy(v.begin(), v.end(), blob.begin());
  return blob;
}

}  // namespace corvane::sshkey
