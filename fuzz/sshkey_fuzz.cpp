// Fuzzes the key-text parser, the public-key blob reader and the comment cleaning.
// The first byte picks how the rest is used: as key text, or as a binary body that is armoured
// first (so that the fuzzer reaches the fields inside the body without having to find Base64).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/base64.h"
#include "base/wire.h"
#include "ssh/sshkey.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void parse_and_round_trip(std::string_view text) {
  const sshkey::ParseResult r = sshkey::parse(text);
  if (const auto* error = std::get_if<sshkey::KeyError>(&r)) {
    check(!error->code().empty());
    return;
  }
  // An accepted key writes out to a text that reads back as the same key.
  const auto& key = std::get<sshkey::Ed25519Key>(r);
  const secret::String again = sshkey::encode(key);
  const sshkey::ParseResult back = sshkey::parse(again.view());
  const auto* k2 = std::get_if<sshkey::Ed25519Key>(&back);
  check(k2 != nullptr && k2->public_key() == key.public_key() && k2->comment() == key.comment());
  check(sshkey::fingerprint(key.public_key()).size() == 50);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 3) {
    case 0:
      parse_and_round_trip(text);
      break;
    case 1: {
      std::string armoured = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
      armoured += base64::encode(rest, base64::Form::Standard);
      armoured += "\n-----END OPENSSH PRIVATE KEY-----\n";
      parse_and_round_trip(armoured);
      break;
    }
    default: {
      if (const auto pub = sshkey::public_key_from_blob(rest)) {
        const sshkey::PublicBlob blob = sshkey::public_blob(*pub);
        check(std::equal(blob.begin(), blob.end(), rest.begin()));
      }
      const std::string line = sshkey::public_line(sshkey::PublicKey{}, text);
      check(line.size() >= 80 && line.compare(0, 12, "ssh-ed25519 ") == 0);
      const sshkey::Ed25519Key key = sshkey::from_seed(sshkey::PublicKey{}, text);
      check(key.comment().size() <= 120 * 4);
      wire::Reader r(rest);
      while (r.string()) {
      }
      break;
    }
  }
  return 0;
}
