// Sign-in offers: a sign-in field another program shows, kept until the corner notice about it is
// answered. Nothing in the program stores one yet; the answers take what is there.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote/autotype.h"

namespace corvane::signin_watch {

struct SignInField {
  std::optional<autotype::Handle> handle;  // the program with the field
  std::string app;                         // its application path or name
  std::string window;                      // the window title
  std::optional<std::string> username;
};

// The pending field: at most one, moved out whole.
class Pending {
 public:
  void put(SignInField field);
  std::optional<SignInField> take();

 private:
  std::mutex mutex_;
  std::optional<SignInField> field_;
};

// The name the save offer shows: the last part of the path (after "/" or "\"), without trailing
// ".exe", then ".EXE", then ".app" (each as often as it repeats); "this program" when nothing is left.
std::string display_name(std::string_view app);

}  // namespace corvane::signin_watch
