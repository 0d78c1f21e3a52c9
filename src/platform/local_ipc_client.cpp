#include "platform/local_ipc_client.h"

#include <cstdlib>
#include <vector>

#include "base/secret.h"
#include "base/text.h"

namespace corvane::local_ipc {

std::optional<std::string> endpoint_path(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  // As a path library joins them: a separator only where the folder does not end with one.
  std::string path(home);
  if (path.back() != '/') path += '/';
  path += ".corvane/";
  path += name;
  path += ".sock";
  return text::utf8_lossy(path);
}

void wipe_strings(json::Value& value) noexcept {
  std::vector<json::Value*> todo{&value};
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      secret::wipe(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace corvane::local_ipc
