#include "remote/autotype.h"

#include "base/random.h"
#include "base/text.h"

namespace corvane::autotype {

namespace {
constexpr std::size_t kTokenBytes = 12;
constexpr std::size_t kMaxTitle = 300;
constexpr std::size_t kMaxApp = 120;
}  // namespace

json::Ordered TargetInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["token"] = token;
  o["title"] = title;
  o["app"] = app;
  if (site) o["site"] = *site;
  return o;
}

TargetInfo AutoType::remember(Handle handle, std::string_view title, std::string_view app,
                              std::optional<std::string> site) {
  Target t;
  t.handle = handle;
  t.token = random::token(kTokenBytes);
  t.title = text::printable(title, kMaxTitle);
  t.app = text::printable(app, kMaxApp);
  t.site = std::move(site);
  t.captured = now_();
  TargetInfo info{t.token, t.title, t.app, t.site};
  std::lock_guard lock(mutex_);
  target_ = std::move(t);
  return info;
}

std::optional<Target> AutoType::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (!target_ || target_->token != token) return std::nullopt;
  if (now_() - target_->captured >= kTokenLife) return std::nullopt;
  std::optional<Target> out = std::move(target_);
  target_.reset();
  return out;
}

void AutoType::clear() {
  std::lock_guard lock(mutex_);
  target_.reset();
}

}  // namespace corvane::autotype
