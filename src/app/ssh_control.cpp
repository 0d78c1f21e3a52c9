/*
 * Carries the page's key commands and the `sshAgent` setting to the SSH agent and the key code.
 * The agent functions work on one Agent owned by the caller: one starts it with a prompt that
 * forwards to the page or stops it, one refuses new keys while the setting is off, one adds the
 * setting to its status. The two key commands keep no state and build their JSON from an Ed25519
 * key.
 */
#include "app/ssh_control.h"

#include "app/page_events.h"
#include "base/base64.h"
#include "base/text.h"
#include "ssh/sshkey.h"

namespace corvane::ssh_control {

ssh_agent::Agent::Prompt prompt(App app) {
  return [app](json::Value detail) mutable { notify_page(app, kRequestEvent, std::move(detail), /*show=*/true); };
}

Status apply_ssh_agent(App app, ssh_agent::Agent& agent, bool on) {
  if (!on) {
    agent.stop();
    return success();
  }
  auto started = agent.start(prompt(app));
  if (!started.ok()) return Failure{started.error()};
  return success();
}

Result<json::Value> ssh_agent_load(ssh_agent::Agent& agent, const settings::SettingsStore& settings,
                                   std::vector<ssh_agent::KeyInput> keys) {
  if (!settings.get().sshAgent) return Failure{"disabled"};  // releasing `keys` wipes the texts
  return agent.load(std::move(keys));
}

json::Value ssh_agent_status(const ssh_agent::Agent& agent, const settings::SettingsStore& settings) {
  json::Value status = agent.status();
  status["enabled"] = settings.get().sshAgent;
  return status;
}

Result<json::Value> ssh_key_generate(secret::String seed, std::string_view comment) {
  const auto bytes = base64::decode(text::trim(seed.view()), base64::Form::Standard);
  // from_seed takes a span of fixed extent, so the length has to be proven here first. 32 bytes
  // arrive as 43 Base64 characters and one "=".
  if (!bytes || bytes->size() != sshkey::kSeedSize) return Failure{"invalid"};
  const sshkey::Ed25519Key key =
      sshkey::from_seed(std::span<const std::uint8_t, sshkey::kSeedSize>(bytes->data(), sshkey::kSeedSize), comment);
  const secret::String encoded = sshkey::encode(key);
  json::Value result = json::Value::object();
  result["fingerprint"] = sshkey::fingerprint(key.public_key());
  result["privateKey"] = std::string(encoded.view());
  result["publicKey"] = sshkey::public_line(key.public_key(), key.comment());
  return result;
}

Result<json::Value> ssh_key_inspect(secret::String private_key) {
  const sshkey::ParseResult parsed = sshkey::parse(private_key.view());
  if (const auto* error = std::get_if<sshkey::KeyError>(&parsed)) return Failure{error->code()};
  // The error alternative has returned above, so std::get finds the key here.
  const auto& key = std::get<sshkey::Ed25519Key>(parsed);
  json::Value result = json::Value::object();
  result["comment"] = key.comment();
  result["fingerprint"] = sshkey::fingerprint(key.public_key());
  result["publicKey"] = sshkey::public_line(key.public_key(), key.comment());
  return result;
}

}  // namespace corvane::ssh_control
