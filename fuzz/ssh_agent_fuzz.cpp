// Fuzzes what the SSH agent reads from outside: request payloads from socket clients (parsed and
// answered by an agent holding one key), the key list file and the page's key inputs. The first
// byte picks the reader; the rest is its input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "ssh/ssh_agent.h"
#include "ssh/sshkey.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  runtime::Runtime rt{1};
  std::shared_ptr<ssh_agent::Agent> agent = ssh_agent::Agent::create(rt, std::nullopt);
  sshkey::PublicKey key{};

  Fixture() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    const auto k = sshkey::from_seed(seed, "fuzz");
    key = k.public_key();
    std::vector<ssh_agent::KeyInput> in;
    in.push_back({"id", "name", sshkey::encode(k)});
    agent->load(std::move(in));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives until exit
  return *f;
}

void request(std::span<const std::uint8_t> payload) {
  const ssh_agent::Request r = ssh_agent::parse_request(payload);
  if (r.kind == ssh_agent::Request::Kind::Sign) {
    // The data lies inside the payload and the blob named the key that was found.
    check(r.data.data() >= payload.data() && r.data.data() + r.data.size() <= payload.data() + payload.size());
    const auto blob = sshkey::public_blob(r.key);
    check(payload.size() >= 5 + blob.size() && std::equal(blob.begin(), blob.end(), payload.begin() + 5));
  }
  // The agent was never started, so no page can be asked: every request is answered at once, with
  // identities or failure.
  std::optional<secret::Bytes> reply;
  fixture().agent->respond(r, ssh_agent::Client{}, [&](secret::Bytes answer) { reply = std::move(answer); });
  check(reply.has_value() && !reply->empty());
  check((*reply)[0] == ssh_agent::kFailure || (*reply)[0] == ssh_agent::kIdentitiesAnswer);
  check(((*reply)[0] == ssh_agent::kIdentitiesAnswer) == (r.kind == ssh_agent::Request::Kind::Identities));
}

void key_list(std::string_view text) {
  const auto keys = ssh_agent::read_key_list(text);
  check(keys.size() <= ssh_agent::kMaxKeys);
  // What is read writes back to a text that reads as the same list.
  const auto again = ssh_agent::read_key_list(ssh_agent::key_list_text(keys));
  check(again.size() == keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    check(!keys[i].secret);
    check(again[i].id == keys[i].id && again[i].name == keys[i].name && again[i].public_key == keys[i].public_key);
  }
}

void key_inputs(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return;
  const auto inputs = ssh_agent::read_key_inputs(*value);
  if (inputs) check(value->is_array() && inputs->size() == value->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 3) {
    case 0:
      request(rest);
      break;
    case 1:
      key_list(text);
      break;
    default:
      key_inputs(text);
      break;
  }
  return 0;
}
