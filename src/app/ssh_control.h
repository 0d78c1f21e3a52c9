// Ties the SSH agent to the rest of the program: the `sshAgent` setting starts and stops it, its
// prompt raises `corvane:ssh-request` in the main window, and the bodies of the page's key commands.
#pragma once

#include <string_view>
#include <vector>

#include "host/app.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "settings/settings.h"
#include "ssh/ssh_agent.h"

namespace corvane::ssh_control {

inline constexpr std::string_view kRequestEvent = "corvane:ssh-request";

// The agent's prompt: posts `corvane:ssh-request` with the detail to the UI thread, which brings the
// main window back and asks for attention first. Returns at once; callable from any thread.
ssh_agent::Agent::Prompt prompt(App app);

// The settings-change step for sshAgent: starts the agent with the prompt, or stops it. Fails only
// when a start fails, with its code ("no_home", "endpoint_unavailable").
Status apply_ssh_agent(App app, ssh_agent::Agent& agent, bool on);

// ssh_agent_load: "disabled" when the effective sshAgent is off (the inputs are wiped, the keys stay);
// otherwise the results of Agent::load.
Result<json::Value> ssh_agent_load(ssh_agent::Agent& agent, const settings::SettingsStore& settings,
                                   std::vector<ssh_agent::KeyInput> keys);
// ssh_agent_status: the agent's status with "enabled" (the effective sshAgent) added.
json::Value ssh_agent_status(const ssh_agent::Agent& agent, const settings::SettingsStore& settings);
// ssh_key_generate: the key of a 32-byte seed given in padded Base64 (whitespace around it allowed):
// {"fingerprint","privateKey","publicKey"}, or "invalid".
Result<json::Value> ssh_key_generate(secret::String seed, std::string_view comment);
// ssh_key_inspect: {"comment","fingerprint","publicKey"} of an OpenSSH private-key text, or the
// parse error's code.
Result<json::Value> ssh_key_inspect(secret::String private_key);

}  // namespace corvane::ssh_control
