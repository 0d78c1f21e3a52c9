#include "platform/managed_preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "base/fd.h"
#include "base/files.h"

namespace corvane::platform {

namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

// The file's text when it is a regular file owned by root that only root can write.
std::optional<std::string> read_root_owned(const std::filesystem::path& path) {
  struct stat st {};
  const fd::Owned file = files::open_regular(path, files::Links::Refuse, &st);
  if (!file || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  std::string text;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes || !files::read_all(file.get(), text, kMaxFileBytes)) {
    return std::nullopt;
  }
  return text;
}

// A JSON value as a preference value: boolean, lossless signed 64-bit integer, or text.
std::optional<json::Value> as_preference(const json::Value& v) {
  if (v.is_boolean() || v.is_string()) return v;
  if (v.is_number_integer()) {
    if (auto i = json::as_i64(v)) return json::Value(*i);
    return std::nullopt;  // beyond the signed range
  }
  if (v.is_number_float()) {
    // A number written with a fraction or exponent converts when its value is an exact integer in
    // range, as a real number in a preference does.
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return json::Value(static_cast<std::int64_t>(d));
    }
  }
  return std::nullopt;
}

}  // namespace

ManagedPreferenceFiles::ManagedPreferenceFiles(std::filesystem::path forced, std::filesystem::path system) {
  auto read = [](const std::filesystem::path& path, Domain& d) {
    auto text = read_root_owned(path);
    if (!text) return;
    auto v = json::parse(*text, {.reject_duplicate_keys = true});
    if (!v || !v->is_object()) return;
    for (auto& [key, value] : v->items()) d.present.emplace(key, value);
  };
  read(forced, forced_);
  read(system, system_);
}

std::optional<json::Value> ManagedPreferenceFiles::mapped(const Domain& d, std::string_view key) {
  auto it = d.present.find(key);
  if (it == d.present.end()) return std::nullopt;
  return as_preference(it->second);
}

bool ManagedPreferenceFiles::is_forced(std::string_view key) const { return forced_.present.contains(key); }

std::optional<json::Value> ManagedPreferenceFiles::forced_value(std::string_view key) const {
  return mapped(forced_, key);
}

std::optional<json::Value> ManagedPreferenceFiles::system_value(std::string_view key) const {
  return mapped(system_, key);
}

}  // namespace corvane::platform
