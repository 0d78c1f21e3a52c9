// The secure store: the web application's secret records, kept in memory and sealed into
// session.json under a file key that lives in the keychain.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/keychain.h"
#include "base/result.h"
#include "base/secret.h"

namespace corvane::secure_store {

inline constexpr std::string_view kKeychainService = "com.tarnwick.corvane";
inline constexpr std::string_view kKeychainAccount = "session-encryption-key";
// The associated data of session.json; never changes, or earlier files no longer open.
inline constexpr std::string_view kStoreLabel = "corvane/session-records/v1.0";
static_assert(kStoreLabel.size() == 28);

inline constexpr std::size_t kMaxValueBytes = 65536;

// 4 to 83 bytes: "sb-" or "cv-", then lowercase ASCII letters, digits and "-".
bool valid_key(std::string_view key);
// At most 65,536 bytes of UTF-8 text.
bool valid_value(std::string_view value);

using Records = std::map<std::string, secret::String, std::less<>>;

// The plaintext of session.json: a compact JSON object of strings, keys in byte order.
secret::String serialize_records(const Records& records);
// The size of session.json for a plaintext of `plain_bytes`.
std::size_t sealed_file_bytes(std::size_t plain_bytes);
// Reads such an object (any JSON whitespace around the tokens; a key given twice, a value that is
// not a string or anything after the object fails).
std::optional<Records> parse_records(std::string_view text);

class SecureStore {
 public:
  // `path`: session.json in the data folder, none when the data folder is unknown. Nothing is read
  // until the first use. `now` gives the Unix time for the name of a file moved aside.
  SecureStore(std::optional<std::filesystem::path> path, platform::Keychain& keychain,
              std::function<std::int64_t()> now = nullptr);

  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  std::optional<secret::String> get(std::string_view key);
  // "invalid" when the key or the value breaks its rule, or when the records with this value would
  // make session.json larger than a run reads (data_files::kMaxFileBytes). A failed write is not
  // reported: the record stays in memory and the next change writes every record again.
  Status set(std::string_view key, std::string_view value);
  void remove(std::string_view key);
  // True when records persist in session.json, false when they live in memory only.
  bool is_persistent();

 private:
  struct State {
    Records records;
    bool loaded = false;
    bool persistent = false;
  };

  void ensure_loaded(State& state);
  void persist(State& state);
  void persist(State& state, const secret::String& plain);
  std::optional<secret::Bytes> file_key();

  const std::optional<std::filesystem::path> path_;
  platform::Keychain& keychain_;
  std::function<std::int64_t()> now_;
  std::mutex mutex_;
  State state_;
};

// --- Commands ------------------------------------------------------------------------------------
// The value, or null for an invalid key or no such record.
Result<json::Ordered> secure_get(SecureStore& store, std::string_view key);
// Null, or "invalid".
Result<json::Ordered> secure_set(SecureStore& store, std::string_view key, std::string_view value);
// Null, always.
Result<json::Ordered> secure_remove(SecureStore& store, std::string_view key);

}  // namespace corvane::secure_store
