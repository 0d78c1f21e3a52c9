#include "app/app_state.h"

namespace corvane {

AppState* App::state() const { return registry != nullptr ? registry->get() : nullptr; }

}  // namespace corvane
