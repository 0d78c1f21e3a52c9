// Biometric enrolment: a vault unlock secret kept behind the computer's biometric check. This
// platform offers no biometric-protected keys, so enrolment answers "not_supported" and nothing is
// ever enrolled; the commands still check the policy, the unlock folder and their arguments.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "base/json.h"
#include "settings/managed.h"
#include "platform/keychain.h"
#include "base/result.h"
#include "base/secret.h"

namespace corvane::biometric {

inline constexpr std::string_view kKeychainService = "com.tarnwick.corvane.unlock";
// The first part of an enrolment's associated data; never changes, or enrolments no longer open.
inline constexpr std::string_view kUnlockLabel = "corvane/biometric-unlock/v1";
static_assert(kUnlockLabel.size() == 27);

// A UUID text of 36 bytes, hexadecimal digits of either case.
bool valid_account(std::string_view account);
// 64 lowercase hexadecimal digits.
bool valid_fingerprint(std::string_view fingerprint);

// <unlock folder>/unlock-<account>.json
std::filesystem::path file(const std::filesystem::path& unlock_dir, std::string_view account);

// What a platform with biometric-protected keys gives for an account.
struct PlatformKey {
  secret::Bytes key;
  std::optional<std::string> challenge;
};
using CreateKey = std::function<Result<PlatformKey>(std::string_view account)>;

namespace platform {
// "not_supported" on this platform.
Result<PlatformKey> create_key(std::string_view account);
// Deletes the account's key item; failures are ignored.
void delete_key(corvane::platform::Keychain& keychain, std::string_view account);
}  // namespace platform

// "invalid", the key creator's code ("not_supported" here), "bad_key", "encrypt_failed" or
// "storage_unavailable"; on success the enrolment record is written to the account's file.
Status enroll(const std::filesystem::path& unlock_dir, std::string_view account, std::string_view secret,
              std::string_view fingerprint, const CreateKey& create_key = platform::create_key);
// False on this platform, whatever the folder holds.
bool enrolled(const std::filesystem::path& unlock_dir, std::string_view account, std::string_view fingerprint);
// Deletes the account's file and key item; an invalid account ends it silently.
void remove(const std::filesystem::path& unlock_dir, std::string_view account,
            corvane::platform::Keychain& keychain);
// The platform's biometric method: none here.
std::optional<std::string> kind();

// --- Commands ------------------------------------------------------------------------------------
// What the commands reach through the application state.
struct Context {
  // Runs the prompt's blocking job (the runtime's pool); none when it did not complete.
  runtime::Runtime& runtime;
  // Gives the main window the focus again once the platform's prompt has gone.
  std::function<void()> refocus;
  const managed::Policy& policy;
  std::optional<std::filesystem::path> unlock_dir;  // none when the data folder is unknown
  std::atomic<bool>& prompt;                         // AppState::biometric_prompt
  corvane::platform::Keychain& keychain;
};

// Each runs its work as one job on the blocking pool and waits for it; a job that does not
// complete answers "unavailable". Called from a runtime task, never on the UI thread.
Result<json::Ordered> biometric_enrolled(const Context& ctx, std::string account, std::string fingerprint);
Result<json::Ordered> biometric_enroll(const Context& ctx, std::string account, secret::String secret,
                                       std::string fingerprint);
Result<json::Ordered> biometric_unlock(const Context& ctx, std::string account, std::string fingerprint);
Result<json::Ordered> biometric_remove(const Context& ctx, std::string account);

}  // namespace corvane::biometric
