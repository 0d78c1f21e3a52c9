// Fuzzes what the scan reads from files that others wrote: the text reader with its size and
// binary rules, the export reader, extraction by rule and line, and the reader of stored findings.
// The first byte picks the file name (and so the extension checks) and the rule and line asked for.
// Each run writes one small file under TMPDIR; TMPDIR=/dev/shm keeps that off the disk.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "scan/sprawl.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "scan_exports_fuzz.XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto tree = json::parse(bytes, {.max_depth = 16, .reject_duplicate_keys = true})) {
    if (const auto finding = sprawl::finding_from_json(*tree)) {
      // What is read back writes out and reads back the same.
      const auto again = json::parse(json::compact(sprawl::to_json(*finding)));
      check(again && sprawl::finding_from_json(*again) == finding);
    }
  }

  static constexpr const char* kNames[] = {"passwords.csv", "Logins.CSV", "export.txt", "keys.env", "id_rsa"};
  const std::filesystem::path path = folder() / kNames[selector % 5];
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  const auto text = sprawl::read_text(path);
  const bool binary = bytes.substr(0, sprawl::kBinaryWindow).find('\0') != std::string_view::npos;
  check(text.has_value() == !binary);
  if (text) check(text->view() == text::utf8_lossy(bytes));

  if (const auto whole = sprawl::read_export(path)) {
    check(text && whole->view() == text->view());
    check(sprawl::password_export(path, sprawl::first_line(whole->view())));
  }

  const sprawl::Rule& rule = sprawl::RULES[(selector >> 3) % sprawl::kRuleCount];
  const std::uint64_t line = selector >> 6;
  if (const auto secret = sprawl::extract(path, line, rule.id)) {
    check(text && text->view().find(secret->view().substr(0, secret->size() - (rule.id == "private_key"))) !=
                      std::string_view::npos);
  }
  std::filesystem::remove(path);
  return 0;
}
