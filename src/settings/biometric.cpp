#include "settings/biometric.h"

#include <unistd.h>

#include <algorithm>
#include <future>

#include "base/log.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"

namespace corvane::biometric {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Runs `job` on the blocking pool and waits for it; none when it did not complete.
template <class F>
auto run_job(runtime::Runtime& runtime, F job) -> std::optional<std::invoke_result_t<F>> {
  try {
    return runtime.spawn_blocking(std::move(job)).get();
  } catch (...) {
    log::failed("biometric", "a keychain job");
    return std::nullopt;
  }
}

// Raises the prompt flag for the job, then clears it and refocuses the main window whatever the
// outcome.
template <class F>
auto run_prompt_job(const Context& ctx, F job) -> std::optional<std::invoke_result_t<F>> {
  ctx.prompt.exchange(true);
  auto result = run_job(ctx.runtime, std::move(job));
  ctx.prompt.exchange(false);
  if (ctx.refocus) ctx.refocus();
  return result;
}

}  // namespace

bool valid_account(std::string_view a) {
  if (a.size() != 36) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? a[i] != '-' : !hex_digit(a[i])) return false;
  }
  return true;
}

bool valid_fingerprint(std::string_view f) {
  return f.size() == 64 &&
         std::all_of(f.begin(), f.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::filesystem::path file(const std::filesystem::path& unlock_dir, std::string_view account) {
  return unlock_dir / ("unlock-" + std::string(account) + ".json");
}

namespace platform {

Result<PlatformKey> create_key(std::string_view) { return Failure{"not_supported"}; }

void delete_key(corvane::platform::Keychain& keychain, std::string_view account) {
  (void)keychain.remove(kKeychainService, account);
}

}  // namespace platform

Status enroll(const std::filesystem::path& unlock_dir, std::string_view account, std::string_view secret,
              std::string_view fingerprint, const CreateKey& create_key) {
  if (!valid_account(account) || !valid_fingerprint(fingerprint)) return Failure{"invalid"};
  while (!secret.empty() && secret.back() == '=') secret.remove_suffix(1);
  const auto decoded = base64::decode(secret, base64::Form::UrlNoPad);
  if (!decoded || decoded->size() != 32) return Failure{"invalid"};

  auto key = create_key(account);
  if (!key) return Failure{key.error()};

  std::string aad(kUnlockLabel);
  aad += ':';
  aad += account;
  aad += ':';
  aad += fingerprint;
  auto sealed = crypto::seal(key->key, std::span<const std::uint8_t>(*decoded), crypto::bytes_of(aad));
  if (!sealed) return Failure{sealed.error()};

  json::Ordered sealed_json = json::Ordered::object();
  sealed_json["nonce"] = sealed->nonce;
  sealed_json["ciphertext"] = sealed->ciphertext;
  json::Ordered record = json::Ordered::object();
  record["version"] = 1;
  record["fingerprint"] = std::string(fingerprint);
  record["challenge"] = key->challenge ? json::Ordered(*key->challenge) : json::Ordered(nullptr);
  record["sealed"] = std::move(sealed_json);
  if (files::write_private(file(unlock_dir, account), json::compact(record))) return Failure{"storage_unavailable"};
  return success();
}

bool enrolled(const std::filesystem::path&, std::string_view, std::string_view) { return false; }

void remove(const std::filesystem::path& unlock_dir, std::string_view account,
            corvane::platform::Keychain& keychain) {
  if (!valid_account(account)) return;
  ::unlink(file(unlock_dir, account).c_str());
  platform::delete_key(keychain, account);
}

std::optional<std::string> kind() { return std::nullopt; }

Result<json::Ordered> biometric_enrolled(const Context& ctx, std::string account, std::string fingerprint) {
  if (!ctx.unlock_dir) return json::Ordered(false);
  auto answer = run_job(ctx.runtime, [dir = *ctx.unlock_dir, account = std::move(account),
                                  fingerprint = std::move(fingerprint)] { return enrolled(dir, account, fingerprint); });
  if (!answer) return Failure{"unavailable"};
  return json::Ordered(*answer);
}

Result<json::Ordered> biometric_enroll(const Context& ctx, std::string account, secret::String secret,
                                       std::string fingerprint) {
  if (ctx.policy.disableBiometric) return Failure{"disabled_by_policy"};
  if (!ctx.unlock_dir) return Failure{"unavailable"};
  // The job owns the secret, so it is wiped when the job goes, whatever happens to it.
  auto answer = run_prompt_job(ctx, [dir = *ctx.unlock_dir, account = std::move(account), secret = std::move(secret),
                                     fingerprint = std::move(fingerprint)] {
    return enroll(dir, account, secret.view(), fingerprint);
  });
  if (!answer) return Failure{"unavailable"};
  if (!*answer) return Failure{answer->error()};
  return json::Ordered(nullptr);
}

Result<json::Ordered> biometric_unlock(const Context& ctx, std::string account, std::string fingerprint) {
  if (ctx.policy.disableBiometric) return Failure{"disabled_by_policy"};
  if (!ctx.unlock_dir) return Failure{"unavailable"};
  auto answer = run_prompt_job(ctx, [dir = *ctx.unlock_dir, account = std::move(account),
                                     fingerprint = std::move(fingerprint)]() -> std::optional<std::string> {
    // No platform key can hold a secret here, so there is never one to give back.
    (void)enrolled(dir, account, fingerprint);
    return std::nullopt;
  });
  if (!answer) return Failure{"unavailable"};
  if (!*answer) return json::Ordered(nullptr);
  return json::Ordered(**answer);
}

Result<json::Ordered> biometric_remove(const Context& ctx, std::string account) {
  if (!ctx.unlock_dir) return json::Ordered(nullptr);
  auto answer = run_job(ctx.runtime, [dir = *ctx.unlock_dir, account = std::move(account), &keychain = ctx.keychain] {
    remove(dir, account, keychain);
    return true;
  });
  if (!answer) return Failure{"unavailable"};
  return json::Ordered(nullptr);
}

}  // namespace corvane::biometric
