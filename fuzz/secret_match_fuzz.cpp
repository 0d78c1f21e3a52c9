// Fuzzes the secret checks on whole file contents as a user's files hold them: the first secret of
// a text, the check for an OpenSSH key without a passphrase, and pulling a secret back out of a file
// by rule and line, where the line may lie anywhere in the file (extraction reads every line, not
// only the first ones the scan looks at). Input: a rule selector byte, four bytes of line number,
// then the file's bytes. Each run writes one file under TMPDIR; TMPDIR=/dev/shm keeps that off disk.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/text.h"
#include "scan/exports.h"
#include "scan/rules.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& file() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "secret_match_fuzz.XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data())) / "keys.env";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint8_t selector = data[0];
  const std::uint32_t asked = std::uint32_t(data[1]) | std::uint32_t(data[2]) << 8 | std::uint32_t(data[3]) << 16 |
                              std::uint32_t(data[4]) << 24;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 5), size - 5);

  if (const auto found = sprawl::match_secret(bytes)) {
    check(found->rule != nullptr);
    check(!found->value.empty());
    check(text::utf8_lossy(bytes).find(found->value.view()) != std::string::npos);
  }
  (void)sprawl::unprotected_ssh_key(bytes);

  std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  const std::string text = text::utf8_lossy(bytes);
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // Any line of the file, one past its end, or far beyond.
  const std::uint64_t line = selector & 0x80 ? asked : asked % (lines + 2);
  const sprawl::Rule& rule = sprawl::RULES[selector % sprawl::kRuleCount];
  if (const auto secret = sprawl::extract(file(), line, rule.id)) {
    check(!secret->empty());
    check(line <= lines || rule.id == "private_key");
    const std::string_view value = secret->view();
    check(text.find(rule.id == "private_key" ? value.substr(0, value.size() - 1) : value) != std::string::npos);
  }
  return 0;
}
