#include "app/app_state.h"

#include "browser/link_server.h"
#include "browser/loopback.h"
#include "cli/cli_server.h"
#include "platform/keychain.h"
#include "remote/session.h"
#include "scan/fullscan.h"
#include "app/scan_control.h"
#include "settings/secure_store.h"
#include "shield/clipboard.h"
#include "ssh/ssh_agent.h"

namespace corvane {

AppState::AppState() : loopback(std::make_unique<loopback::Loopback>()) {}
AppState::~AppState() = default;

AppState* App::state() const { return registry != nullptr ? registry->get() : nullptr; }

AppState& need_state(const App& app) {
  AppState* s = app.state();
  if (s == nullptr) throw NoState();
  return *s;
}

}  // namespace corvane
