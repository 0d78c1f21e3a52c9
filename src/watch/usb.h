// The removable-drive check: lists the mounted volumes and looks at a new volume's file names for
// the usual signs of USB malware (autorun files, names disguised with direction characters,
// programs named like documents, shortcuts at the top, hidden programs). No file is opened.
//
// Linux source: the volumes are the folders (links left out) of /media/$USER, then of
// /run/media/$USER, where the desktop mounts removable media.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::usb {

inline constexpr std::size_t kMaxFiles = 2000;
inline constexpr std::size_t kMaxFindings = 20;

struct UsbFinding {
  std::string name;  // "file", or "folder/file" inside a first-level folder
  std::string why;
  bool operator==(const UsbFinding&) const = default;
};

struct UsbReport {
  std::string drive;  // the path as text, invalid UTF-8 replaced
  std::string label;
  std::size_t filesChecked = 0;
  std::vector<UsbFinding> findings;  // in the order found, at most 20

  // As a value tree: {"drive","filesChecked","findings":[{"name","why"}],"label"}.
  json::Value to_json() const;
};

struct Volume {
  std::filesystem::path path;
  std::string name;  // the folder name, invalid UTF-8 replaced
  bool operator==(const Volume&) const = default;
};

namespace platform {

// The folders where the desktop mounts removable volumes for this user.
std::vector<std::filesystem::path> roots();

// The folders (a link is not one) directly inside each root, root by root in listing order; a root
// that cannot be read lists nothing.
std::vector<Volume> drives(const std::vector<std::filesystem::path>& roots);
std::vector<Volume> drives();

}  // namespace platform

// Checks the top folder of `path` and its first-level folders (not those whose name begins with "."
// or that are "System Volume Information" in any ASCII case), at most 2,000 files; every entry that
// is not a folder is a file. Never fails: what cannot be read is left out.
UsbReport check(const std::filesystem::path& path, std::string_view label);

}  // namespace corvane::usb
