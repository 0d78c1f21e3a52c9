#include "remote/signin_watch.h"

namespace corvane::signin_watch {

void Pending::put(SignInField field) {
  std::lock_guard lock(mutex_);
  field_ = std::move(field);
}

std::optional<SignInField> Pending::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(field_, std::nullopt);
}

std::string display_name(std::string_view app) {
  if (const std::size_t cut = app.find_last_of("/\\"); cut != std::string_view::npos) app.remove_prefix(cut + 1);
  for (std::string_view suffix : {".exe", ".EXE", ".app"}) {
    while (app.ends_with(suffix)) app.remove_suffix(suffix.size());
  }
  return app.empty() ? std::string("this program") : std::string(app);
}

}  // namespace corvane::signin_watch
