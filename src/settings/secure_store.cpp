/*
 * Holds secret text records in a map in memory and mirrors them, sealed as one JSON object, in a
 * single file. The first use that touches the map gets the file key from the keychain, opens the
 * file and settles whether this run may write to it at all. A change edits the map, serializes the
 * whole of it, seals the result and rewrites the file; without that permission the records last
 * only as long as the process. The mutex guards the map and the load state, and the private
 * helpers rely on their caller holding it.
 */
#include "settings/secure_store.h"

#include <ctime>
#include <utility>

#include <openssl/rand.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "settings/data_files.h"

namespace corvane::secure_store {

namespace {

// Appends a JSON string literal (the escapes of the compact JSON writer).
template <class Out>
void append_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A strict reader of one flat JSON object of strings that writes values straight into wiping
// buffers (a general JSON reader would leave copies of the secrets behind).
class RecordsReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit RecordsReader(std::string_view text) : s_(text) {}

  // Goes over the text once, with i_ as the cursor that the helpers move. A failure at any point
  // drops the partly filled map, so the caller gets the whole set of records or none.
  std::optional<Records> read() {
    Records records;
    skip_ws();
    if (!eat('{')) return std::nullopt;
    skip_ws();
    // An empty object skips the loop. After a comma the loop insists on another string, so a
    // trailing comma as in {"sb-a":"x",} fails.
    if (!eat('}')) {
      for (;;) {
        secret::String key, value;
        skip_ws();
        if (!string(key)) return std::nullopt;
        skip_ws();
        if (!eat(':')) return std::nullopt;
        skip_ws();
        if (!string(value)) return std::nullopt;
        std::string k(key.view());
        // The check is needed because emplace would quietly keep the first value of a repeated
        // key.
        if (records.contains(k)) return std::nullopt;
        records.emplace(std::move(k), std::move(value));
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return records;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves the cursor only on a match, so a failed test can be followed by a test for another
  // character.
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Reads four hex digits, the first one highest: 00e9 gives 0xE9. On a bad digit the cursor stays
  // part way through, which does no harm because the callers then give up on the whole text.
  std::optional<unsigned> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }
  // Appends the decoded string to `out`, which may hold a partial value when the answer is false.
  bool string(secret::String& out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON allows control characters inside a string only in escaped form.
      if (u < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return false;
            char32_t cp = *hi;
            // A low surrogate is valid only as the second half of a pair, so one that comes first
            // is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!eat('\\') || !eat('u')) return false;
              auto lo = hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            text::append(out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      // Unescaped text is copied one whole character at a time, so a broken UTF-8 sequence fails
      // the read instead of reaching a record.
      const text::Char ch = text::decode(s_, i_);
      if (!ch.valid) return false;
      out.append(s_.data() + i_, ch.size);
      i_ += ch.size;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Parses the envelope, decrypts it and reads the records; a failure in any of the three gives the
// same empty answer. The label must equal the one persist seals with, or decryption fails. The
// decrypted bytes are only viewed here, and the parser copies the values out before `plain` is
// destroyed.
std::optional<Records> open_records(std::string_view file_text, const secret::Bytes& key) {
  auto sealed = crypto::sealed_from_json(file_text);
  if (!sealed) return std::nullopt;
  auto plain = crypto::open(key, *sealed, crypto::bytes_of(kStoreLabel));
  if (!plain) return std::nullopt;
  return parse_records(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace

bool valid_key(std::string_view key) {
  // The lower bound leaves at least one character after the three-byte prefix, so "sb-" alone is
  // refused; the upper bound leaves at most 80.
  if (key.size() < 4 || key.size() > 83) return false;
  if (!key.starts_with("sb-") && !key.starts_with("cv-")) return false;
  for (char c : key.substr(3)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool valid_value(std::string_view value) { return value.size() <= kMaxValueBytes && text::valid(value); }

// Computes the size without sealing anything, so that set can refuse a record first. Unpadded
// Base64 takes 4n/3 characters rounded up, so 16 bytes need (64 + 2) / 3 = 22. The figure depends
// on the compact layout below matching what is really written.
std::size_t sealed_file_bytes(std::size_t plain_bytes) {
  // {"nonce":"<16>","ciphertext":"<Base64 of the ciphertext and its tag, unpadded>"}
  auto base64 = [](std::size_t n) { return (n * 4 + 2) / 3; };
  return std::string_view(R"({"nonce":"","ciphertext":""})").size() + base64(crypto::kNonceBytes) +
         base64(plain_bytes + crypto::kTagBytes);
}

secret::String serialize_records(const Records& records) {
  std::size_t size = 2;
  // Six covers four quotes, a colon and a comma. For sb-a with the value x the estimate is 2 + 4 +
  // 1 + 6 = 13, one more than the 12 bytes written, as the last record has no comma.
  for (const auto& [k, v] : records) size += k.size() + v.size() + 6;
  secret::String out;
  // The extra eighth leaves room for escapes; a value with many of them can still outgrow it.
  out.reserve(size + size / 8);
  out += '{';
  bool first = true;
  for (const auto& [k, v] : records) {
    if (!first) out += ',';
    first = false;
    append_string(out, k);
    out += ':';
    append_string(out, v.view());
  }
  out += '}';
  return out;
}

std::optional<Records> parse_records(std::string_view text) { return RecordsReader(text).read(); }

// The keychain is held by reference and must outlive the store.
SecureStore::SecureStore(std::optional<std::filesystem::path> path, platform::Keychain& keychain,
                         std::function<std::int64_t()> now)
    : path_(std::move(path)), keychain_(keychain), now_(std::move(now)) {
  if (!now_) now_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

// Asks the keychain anew on each call, at load and before each write, so the store keeps no key as
// a member.
std::optional<secret::Bytes> SecureStore::file_key() {
  auto found = keychain_.get(kKeychainService, kKeychainAccount);
  switch (found.outcome) {
    case platform::Keychain::Outcome::Found: {
      auto key = base64::decode(text::trim(found.password.view()), base64::Form::StandardNoPad);
      if (!key || key->size() != crypto::kKeyBytes) return std::nullopt;  // the item stays as it is
      return key;
    }
    case platform::Keychain::Outcome::NotFound: {
      secret::Bytes key(crypto::kKeyBytes);
      // A new key is handed out only once the keychain has stored it; otherwise a file sealed
      // under it could not be opened by a later run.
      if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
      std::string text = base64::encode(std::span<const std::uint8_t>(key), base64::Form::StandardNoPad);
      const bool stored = keychain_.add(kKeychainService, kKeychainAccount, text);
      // The Base64 text is the key in another form, so it is wiped before either return.
      secret::wipe(text);
      if (!stored) return std::nullopt;
      return key;
    }
    // A failed lookup is not the same as a missing item: a key may well exist, so none is created
    // here.
    case platform::Keychain::Outcome::Failure:
      break;
  }
  return std::nullopt;
}

// Leaves `persistent` true in three cases: no file yet, a file that opened, or a bad file that was
// moved away. In the others it stays false, which keeps persist from touching the file.
void SecureStore::ensure_loaded(State& state) {
  if (state.loaded) return;
  state.loaded = true;  // one try per run, whatever it gives
  auto key = file_key();
  if (!key) return;  // memory-only for this run; session.json is neither read nor written
  if (!path_) return;

  secret::String text;
  switch (files::read_file(*path_, text, files::Links::Refuse, data_files::kMaxFileBytes)) {
    case files::Status::Missing:
      state.persistent = true;
      return;
    case files::Status::Unreadable:
      // Not readable now (no permission, not a regular file, or larger than any file this store
      // writes): it may hold the user's records, so it is kept, and this run stays in memory.
      return;
    case files::Status::Read:
      break;
  }
  if (auto records = open_records(text.view(), *key)) {
    state.records = std::move(*records);
    state.persistent = true;
    return;
  }
  // Read but not openable (corrupt, or sealed under a key the keychain no longer has): move it
  // aside, never overwrite it, then start a new file.
  std::error_code ec;
  if (data_files::set_aside(*path_, now_(), ec)) state.persistent = true;
}

void SecureStore::persist(State& state) {
  if (state.persistent) persist(state, serialize_records(state.records));
}

// Replaces the whole file with the given plaintext. A failure at any step leaves the map as it is.
void SecureStore::persist(State& state, const secret::String& plain) {
  if (!state.persistent || !path_) return;
  auto key = file_key();
  if (!key) return;
  auto sealed = crypto::seal(*key, crypto::bytes_of(plain.view()), crypto::bytes_of(kStoreLabel));
  if (!sealed) return;
  (void)files::write_private(*path_, crypto::to_json(*sealed));  // failures are silent
}

std::optional<secret::String> SecureStore::get(std::string_view key) {
  // A malformed key is turned away before the load, so it does not cause a keychain lookup.
  if (!valid_key(key)) return std::nullopt;
  std::lock_guard lock(mutex_);
  ensure_loaded(state_);
  auto it = state_.records.find(key);
  if (it == state_.records.end()) return std::nullopt;
  return it->second;
}

Status SecureStore::set(std::string_view key, std::string_view value) {
  if (!valid_key(key) || !valid_value(value)) return Failure{"invalid"};
  std::lock_guard lock(mutex_);
  ensure_loaded(state_);
  // An existing entry is left in place, and `inserted` records which way to undo the change if it
  // is refused below.
  auto [it, inserted] = state_.records.try_emplace(std::string(key));
  secret::String previous = std::exchange(it->second, secret::String(value));
  secret::String plain = serialize_records(state_.records);
  if (sealed_file_bytes(plain.size()) > data_files::kMaxFileBytes) {
    // The records would no longer fit a file that a later run reads: refused, nothing changes.
    if (inserted) {
      state_.records.erase(it);
    } else {
      it->second = std::move(previous);
    }
    return Failure{"invalid"};
  }
  persist(state_, plain);
  return success();
}

void SecureStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  ensure_loaded(state_);
  auto it = state_.records.find(key);
  // An unknown key ends here, so the file is not rewritten for nothing.
  if (it == state_.records.end()) return;
  state_.records.erase(it);
  persist(state_);
}

// May itself be the first use, and so trigger the keychain lookup and the file read.
bool SecureStore::is_persistent() {
  std::lock_guard lock(mutex_);
  ensure_loaded(state_);
  return state_.persistent;
}

Result<json::Ordered> secure_get(SecureStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value) return json::Ordered(nullptr);
  return json::Ordered(std::string(value->view()));
}

Result<json::Ordered> secure_set(SecureStore& store, std::string_view key, std::string_view value) {
  // Only refused input comes back as an error; a record that could be kept in memory alone still
  // answers null.
  if (Status st = store.set(key, value); !st) return Failure{st.error()};
  return json::Ordered(nullptr);
}

Result<json::Ordered> secure_remove(SecureStore& store, std::string_view key) {
  store.remove(key);
  return json::Ordered(nullptr);
}

}  // namespace corvane::secure_store
