// The modes of what the program creates: private to the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace corvane::platform {

// Sets the process umask to 077, so that every file and folder the program and its libraries (the
// web engine's storage and caches among them) create is private to the user, and remembers the
// umask the process inherited. Call first thing, before any thread starts.
void make_created_files_private();

// The umask the process inherited, which a program started for the user (the default browser, a
// file manager) gets back; none when make_created_files_private was never called (the current umask
// is then the inherited one). Safe to call in a child between fork and exec.
std::optional<mode_t> inherited_umask();

// Takes every right of others and of the group from `folder` (mode 0700 at most) when it is a
// folder of this user; a link, someone else's folder or nothing at the path is left alone. False
// when the folder is ours and still open to others afterwards.
bool make_folder_private(const std::filesystem::path& folder);

}  // namespace corvane::platform
