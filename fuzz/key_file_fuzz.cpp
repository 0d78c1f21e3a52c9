// Fuzzes the key-file checks: the look into an OpenSSH key body for its cipher, and the private-key
// block that extraction cuts out. The first byte picks whether the rest is key text as it is, or a
// binary body that is armoured first (so that the fuzzer reaches the decoded bytes without having
// to find Base64 by itself).
// Each run writes one small file under TMPDIR; TMPDIR=/dev/shm keeps that off the disk.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "scan/exports.h"
#include "scan/rules.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& key_path() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "key_file_fuzz.XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data())) / "id_key";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (data[0] % 2 == 1) {
    std::string armoured = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string body = base64::encode(rest, base64::Form::Standard);
    for (std::size_t i = 0; i < body.size(); i += 70) armoured += body.substr(i, 70) + "\n";
    armoured += "-----END OPENSSH PRIVATE KEY-----\n";
    // The cipher name lies in the first 48 bytes of the body.
    const std::string_view head(reinterpret_cast<const char*>(rest.data()), std::min<std::size_t>(rest.size(), 48));
    check(sprawl::unprotected_ssh_key(armoured) == (head.find("none") != std::string_view::npos));
    text = armoured;
  } else {
    sprawl::unprotected_ssh_key(text);
  }

  std::ofstream(key_path(), std::ios::binary | std::ios::trunc) << text;
  if (const auto block = sprawl::extract(key_path(), 1, "private_key")) {
    const std::string_view b = block->view();
    check(b.substr(0, 11) == "-----BEGIN " && b.back() == '\n');
    check(b.find("-----END") != std::string_view::npos);
    check(sprawl::compiled()[sprawl::kPrivateKeyRow].search(b).has_value());
  }
  return 0;
}
